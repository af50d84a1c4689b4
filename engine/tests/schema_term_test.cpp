/*
 * Checks how search terms are laid out as bytes and how they are read back. A term is a four-byte
 * field id, a one-byte type code and a value encoded so that comparing bytes gives the same order
 * as comparing values; a JSON term puts a path, a 0x00 and a nested type code before its value.
 * The tests build terms with the typed factories, compare them with hand-written hex, then read
 * them through the views that value() returns. Others cover editing a term in place, its debug
 * text and its full path in a schema.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "base/byte_io.h"
#include "base/internal_fault.h"
#include "schema_test_support.h"
#include "tessivo/schema/term.h"

namespace tessivo {
namespace {

using testing::hex;

// Value bytes from the documented mapping, written out by hand.
TEST(SchemaTerm, GoldenValueBytes) {
  Ipv6Addr ip{};
  ip[10] = ip[11] = 0xFF;
  ip[12] = 10;
  ip[15] = 1;
  struct Case {
    Term term;
    std::string hex;
  };
  // Numbers are stored high byte first, unlike in stored records. For i64 the sign bit is flipped,
  // so -1 becomes 7fffffffffffffff and sorts just below 0 at 8000000000000000. Positive doubles
  // get the sign bit flipped and negative ones have all bits inverted. A bool takes a full eight
  // bytes, and the facet /a/b loses its leading slash and has 00 between its segments.
  const Case cases[] = {
      {Term::from_field_text(Field{1}, "abc"), "73616263"},
      {Term::from_field_u64(Field{0}, 1), "750000000000000001"},
      {Term::from_field_i64(Field{0}, -1), "697fffffffffffffff"},
      {Term::from_field_i64(Field{0}, 0), "698000000000000000"},
      {Term::from_field_f64(Field{0}, 1.0), "66bff0000000000000"},
      {Term::from_field_f64(Field{0}, -1.0), "66400fffffffffffff"},
      {Term::from_field_bool(Field{0}, true), "6f0000000000000001"},
      {Term::from_field_ip_addr(Field{0}, ip), "7000000000000000000000ffff0a000001"},
      {Term::from_facet(Field{0}, *Facet::from_text("/a/b")),
       "686100"
       "62"},
  };
  for (const auto& c : cases) {
    // serialized_value_bytes leaves out the type code, so it is put in front here to match the
    // table, whose first byte is the code.
    std::vector<uint8_t> v{static_cast<uint8_t>(c.term.typ())};
    auto rest = c.term.serialized_value_bytes();
    v.insert(v.end(), rest.begin(), rest.end());
    EXPECT_EQ(v, hex(c.hex)) << c.hex;
    EXPECT_EQ(Term::wrap(c.term.serialized_term()), c.term);
  }
  // The field id leads, high byte first, so 00000001 is followed by 73 for text and then the
  // letters.
  EXPECT_EQ(Term::from_field_text(Field{1}, "abc").serialized_term(), hex("0000000173616263"));
  // The search form drops the fraction of a second by cutting toward zero: -1.5 s becomes -1 s,
  // not -2 s, and 2.7 s below becomes 2 s.
  EXPECT_EQ(
      Term::from_field_date_for_search(Field{0}, DateTime::from_timestamp_nanos(-1'500'000'000)),
      Term::from_field_date(Field{0}, DateTime::from_timestamp_secs(-1)));
  EXPECT_EQ(
      Term::from_field_date_for_search(Field{0}, DateTime::from_timestamp_nanos(2'700'000'000)),
      Term::from_field_date(Field{0}, DateTime::from_timestamp_secs(2)));
  EXPECT_EQ(Term::from_field_text(Field{0}, "a/b.txt").as_str(), "a/b.txt");
  const uint8_t bad[] = {0xFF};
  EXPECT_FALSE(Term::from_field_bytes(Field{0}, bad).as_str().has_value());
}

// Byte order equals value order, for random numbers of every type, and a
// field's terms sort before the next field's.
TEST(SchemaTerm, ByteOrderIsValueOrder) {
  const uint32_t seed = 31337;
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 5000; ++i) {
    const auto a = static_cast<int64_t>(rng()), b = static_cast<int64_t>(rng());
    // The quotients are finite, so NaN, for which neither order holds, does not come up.
    const double x = static_cast<double>(a) / 3.0, y = static_cast<double>(b) / 7.0;
    // The copy into a vector of unsigned bytes gives a lexicographic less-than, which is the order
    // being tested.
    auto sv = [](const Term& t) {
      auto s = t.serialized_value_bytes();
      return std::vector<uint8_t>(s.begin(), s.end());
    };
    // Comparing the two truth values checks both directions at once: a smaller number must give
    // smaller bytes, and bytes may be smaller only for a smaller number.
    ASSERT_EQ(a < b, sv(Term::from_field_i64(Field{0}, a)) < sv(Term::from_field_i64(Field{0}, b)))
        << seed;
    ASSERT_EQ(x < y, sv(Term::from_field_f64(Field{0}, x)) < sv(Term::from_field_f64(Field{0}, y)))
        << seed;
    // The same random bits are read as unsigned here, so a negative a stands for a number of 2^63
    // or more.
    ASSERT_EQ(static_cast<uint64_t>(a) < static_cast<uint64_t>(b),
              sv(Term::from_field_u64(Field{0}, a)) < sv(Term::from_field_u64(Field{0}, b)));
    ASSERT_EQ(Term::from_field_i64(Field{0}, a).as_i64(), a);
    ASSERT_EQ(Term::from_field_f64(Field{0}, x).as_f64(), x);
  }
  // The two zeros are equal as doubles but are different terms. The bits of -0.0,
  // 8000000000000000, invert to 7fffffffffffffff, just below the 8000000000000000 that 0.0 gets.
  EXPECT_LT(Term::from_field_f64(Field{0}, -0.0), Term::from_field_f64(Field{0}, 0.0));
  // The field id is compared before any value byte, so even an empty text in field 1 comes after
  // zzz in field 0.
  EXPECT_LT(Term::from_field_text(Field{0}, "zzz"), Term::from_field_text(Field{1}, ""));
}

Ipv6Addr mapped_10_0_0_1() {
  Ipv6Addr ip{};
  ip[10] = ip[11] = 0xFF;
  ip[12] = 10;
  ip[15] = 1;
  return ip;
}

// The path has to be in place first, since the append call adds the nested type code and the text
// behind the bytes already there.
Term json_term(Field f, std::string_view path, bool expand_dots, std::string_view text) {
  Term t = Term::from_field_json_path(f, path, expand_dots);
  t.append_type_and_str(text);
  return t;
}

// Serialized forms of JSON terms, written out by hand from the layout
// (python3: (b"j" + b"a\x01b" + b"\x00" + b"sx").hex()).
TEST(SchemaTerm, JsonPathBytes) {
  struct Case {
    std::string path;
    bool expand_dots;
    std::string hex;  // value bytes with the code, before any value
  };
  // Each path starts after 6a, the JSON code, and ends with 00; 01 stands between segments. In the
  // source a doubled backslash is one character, so the third path is a\.b, whose dot stays as 2e,
  // and the last holds two backslashes that collapse into a single 5c. An empty path still gets
  // its 00.
  const Case cases[] = {
      {"a.b", false,
       "6a610162"
       "00"},
      {"a.b", true,
       "6a610162"
       "00"},
      {"a\\.b", false,
       "6a612e62"
       "00"},  // an escaped dot stays in its segment
      {"a\\.b", true,
       "6a610162"
       "00"},  // unless the field expands dots
      {"", false,
       "6a"
       "00"},
      {"x\\\\y", false,
       "6a785c79"
       "00"},
  };
  for (const auto& c : cases) {
    const Term t = Term::from_field_json_path(Field{0}, c.path, c.expand_dots);
    EXPECT_EQ(t.value().as_slice().size(), hex(c.hex).size()) << c.path;
    EXPECT_EQ(std::vector<uint8_t>(t.value().as_slice().begin(), t.value().as_slice().end()),
              hex(c.hex))
        << c.path << (c.expand_dots ? " expanded" : "");
  }
  // The parts in order are the field id 00000000, 6a for JSON, the path 61 01 62, its end 00, the
  // nested code 73 for text and 78 for x.
  const Term t = json_term(Field{0}, "a.b", false, "x");
  EXPECT_EQ(t.serialized_term(), hex("000000006a61016200"
                                     "7378"));
  // The path comes back without its closing 0x00. The literal is split because b is a hex digit,
  // so an unsplit \x01b would be read as a single character.
  EXPECT_EQ(t.get_json_path(), std::string("a\x01"
                                           "b"));
  // The debug text shows the 0x01 between segments as a dot.
  EXPECT_EQ(t.debug_string(), R"(Term(field=0, type=Json, path=a.b, type=Str, "x"))");
  EXPECT_EQ(Term::wrap(t.serialized_term()), t);
}

TEST(SchemaTerm, DebugText) {
  // Three bytes are too short for a u64 or an address, and as a JSON value they have no 0x00 to
  // end a path. In the table each of these prints an empty value instead of failing.
  const uint8_t three[] = {1, 2, 3};
  // The first byte is valid alone, but the whole text is left out when any of it is not UTF-8; no
  // valid prefix is printed.
  const uint8_t bad_utf8[] = {'a', 0xFF};
  Term json_u64 = Term::from_field_json_path(Field{2}, "n", false);
  json_u64.append_type_and_u64(5);
  Term json_date = Term::from_field_json_path(Field{0}, "d.e", true);
  // 86400 seconds is exactly one day, hence 1970-01-02 in the expected text.
  json_date.append_type_and_date(DateTime::from_timestamp_secs(86400));
  Term json_f64 = Term::from_field_json_path(Field{0}, "f", false);
  json_f64.append_type_and_f64(-2.5);
  Term json_bool = Term::from_field_json_path(Field{0}, "b", false);
  json_bool.append_type_and_bool(false);
  Term json_i64 = Term::from_field_json_path(Field{0}, "i", false);
  json_i64.append_type_and_i64(-9);
  struct Case {
    Term term;
    std::string text;
  };
  // A whole double keeps its decimal point, 1.0 and not 1, and quotes and line breaks inside text
  // are escaped. A JSON term with a path but no nested value still prints the path, followed by an
  // empty value.
  const Case cases[] = {
      {Term::from_field_text(Field{1}, "abc"), R"(Term(field=1, type=Str, "abc"))"},
      {Term::from_field_text(Field{1}, "a\"b\n"), R"(Term(field=1, type=Str, "a\"b\n"))"},
      {Term::with_bytes_and_field_and_payload(Type::Str, Field{0}, bad_utf8),
       "Term(field=0, type=Str, )"},
      {Term::from_field_u64(Field{0}, 7), "Term(field=0, type=U64, 7)"},
      {Term::with_bytes_and_field_and_payload(Type::U64, Field{0}, three),
       "Term(field=0, type=U64, )"},
      {Term::from_field_i64(Field{3}, -5), "Term(field=3, type=I64, -5)"},
      {Term::from_field_f64(Field{0}, 1.0), "Term(field=0, type=F64, 1.0)"},
      {Term::from_field_f64(Field{0}, 1.5), "Term(field=0, type=F64, 1.5)"},
      {Term::from_field_bool(Field{0}, true), "Term(field=0, type=Bool, true)"},
      {Term::from_field_date(Field{0}, DateTime::from_timestamp_secs(0)),
       "Term(field=0, type=Date, 1970-01-01T00:00:00Z)"},
      {Term::from_facet(Field{0}, *Facet::from_text("/a/b\\/c")),
       R"(Term(field=0, type=Facet, Facet(/a/b\/c)))"},
      {Term::from_field_bytes(Field{0}, three), "Term(field=0, type=Bytes, [1, 2, 3])"},
      {Term::from_field_bytes(Field{0}, {}), "Term(field=0, type=Bytes, [])"},
      {Term::from_field_ip_addr(Field{0}, mapped_10_0_0_1()),
       "Term(field=0, type=IpAddr, ::ffff:10.0.0.1)"},
      {Term::with_bytes_and_field_and_payload(Type::IpAddr, Field{0}, three),
       "Term(field=0, type=IpAddr, )"},
      {json_u64, "Term(field=2, type=Json, path=n, type=U64, 5)"},
      {json_date, "Term(field=0, type=Json, path=d.e, type=Date, 1970-01-02T00:00:00Z)"},
      {json_f64, "Term(field=0, type=Json, path=f, type=F64, -2.5)"},
      {json_bool, "Term(field=0, type=Json, path=b, type=Bool, false)"},
      {json_i64, "Term(field=0, type=Json, path=i, type=I64, -9)"},
      {Term::from_field_json_path(Field{0}, "p", false), "Term(field=0, type=Json, path=p, )"},
      {Term::with_bytes_and_field_and_payload(Type::Json, Field{0}, three),
       "Term(field=0, type=Json, )"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.term.debug_string(), c.text);
}

TEST(SchemaTerm, Editing) {
  Term t = Term::with_capacity(16);
  EXPECT_EQ(t.field(), Field{0});
  // The one byte is the type position, which exists from the start even though no type is set yet.
  EXPECT_EQ(t.value().as_slice().size(), 1u);
  EXPECT_THROW((void)t.typ(), pw::InternalFault);  // the placeholder is no type code
  t.set_field_and_type(Field{4}, Type::U64);
  EXPECT_EQ(t, Term::with_type_and_field(Type::U64, Field{4}));
  // The number 9 in the stored form, high byte first, so set_bytes must give the same term as
  // from_field_u64.
  const uint8_t eight[] = {0, 0, 0, 0, 0, 0, 0, 9};
  t.set_bytes(eight);
  EXPECT_EQ(t, Term::from_field_u64(Field{4}, 9));
  // Field and type can be set this way while the term has no value bytes, as above, but not after
  // set_bytes has added some. clear_with_type is the way to reuse such a term, and it keeps the
  // field.
  EXPECT_THROW(t.set_field_and_type(Field{1}, Type::Str), pw::InternalFault);

  // The length counts value bytes only, so the field id and type code remain and the first three
  // of the eight bytes stay.
  t.truncate_value_bytes(3);
  EXPECT_EQ(t, Term::with_bytes_and_field_and_payload(Type::U64, Field{4}, std::span(eight, 3)));
  t.truncate_value_bytes(10);  // keeps what is there
  EXPECT_EQ(t.serialized_value_bytes().size(), 3u);
  t.clear_with_type(Type::Str);
  EXPECT_EQ(t, Term::with_type_and_field(Type::Str, Field{4}));
  t.set_bytes(pw::as_bytes("hi"));
  EXPECT_EQ(t, Term::from_field_text(Field{4}, "hi"));
  // The payload is taken as already encoded, so the facet /a is passed as a, without its slash.
  EXPECT_EQ(Term::with_bytes_and_field_and_payload(Type::Facet, Field{1}, pw::as_bytes("a")),
            Term::from_facet(Field{1}, *Facet::from_text("/a")));

  const uint8_t short_form[] = {0, 0, 1};
  EXPECT_THROW(Term::wrap(short_form), pw::InternalFault);
  // The fifth byte is the type position and z is no type code. Unlike a payload that is too short,
  // this makes debug_string throw.
  const uint8_t bad_code[] = {0, 0, 0, 1, 'z', 'a'};
  EXPECT_THROW((void)Term::wrap(bad_code).typ(), pw::InternalFault);
  EXPECT_THROW((void)Term::wrap(bad_code).debug_string(), pw::InternalFault);
}

TEST(SchemaTerm, ValueBytesViews) {
  // The term is a temporary that dies at the end of this statement, so its value bytes are copied
  // out before they are used.
  const ValueBytes ip = Term::from_field_ip_addr(Field{0}, mapped_10_0_0_1()).value().to_owned();
  EXPECT_EQ(ip.as_ip_addr(), mapped_10_0_0_1());
  EXPECT_FALSE(ip.as_str().has_value());
  EXPECT_FALSE(ip.json_path_type().has_value());
  EXPECT_FALSE(ip.as_json().has_value());

  // One byte short of an address, which needs exactly sixteen.
  const uint8_t fifteen[15] = {};
  EXPECT_FALSE(ValueBytes::owned({'p', 0, 0}).as_ip_addr().has_value());
  EXPECT_FALSE(Term::with_bytes_and_field_and_payload(Type::IpAddr, Field{0}, fifteen)
                   .value()
                   .as_ip_addr()
                   .has_value());

  // Holds what each typed view must return for the term; an empty member means that view must
  // refuse it.
  struct Fast {
    Term term;
    std::optional<uint64_t> u;
    std::optional<int64_t> i;
    std::optional<double> f;
    std::optional<DateTime> d;
  };
  // A view needs both the right type code and eight bytes. 1234567 has the U64 code but seven
  // bytes, and 12345678 has eight bytes but is text, so neither gives a number. The date of -7 ns
  // comes back unrounded, unlike in the search form.
  const Fast fast[] = {
      {Term::from_field_u64(Field{0}, 3), 3, {}, {}, {}},
      {Term::from_field_i64(Field{0}, -3), {}, -3, {}, {}},
      {Term::from_field_f64(Field{0}, 0.5), {}, {}, 0.5, {}},
      {Term::from_field_date(Field{0}, DateTime::from_timestamp_nanos(-7)),
       {},
       {},
       {},
       DateTime::from_timestamp_nanos(-7)},
      {Term::with_bytes_and_field_and_payload(Type::U64, Field{0}, pw::as_bytes("1234567")),
       {},
       {},
       {},
       {}},
      {Term::from_field_text(Field{0}, "12345678"), {}, {}, {}, {}},
  };
  for (const auto& c : fast) {
    const ValueBytes v = c.term.value();
    EXPECT_EQ(v.as_u64(), c.u) << c.term.debug_string();
    EXPECT_EQ(v.as_i64(), c.i) << c.term.debug_string();
    EXPECT_EQ(v.as_f64(), c.f) << c.term.debug_string();
    EXPECT_EQ(v.as_date(), c.d) << c.term.debug_string();
    EXPECT_EQ(v.get_fast_type<uint64_t>(), c.u);
    EXPECT_EQ(v.get_fast_type<int64_t>(), c.i);
    EXPECT_EQ(v.get_fast_type<double>(), c.f);
    EXPECT_EQ(v.get_fast_type<DateTime>(), c.d);
    EXPECT_EQ(v.value_bytes_payload(), std::vector<uint8_t>(c.term.serialized_value_bytes().begin(),
                                                            c.term.serialized_value_bytes().end()));
  }

  // A path without a nested value neither stops nor invents a type.
  const Term bare = Term::from_field_json_path(Field{0}, "a", false);
  EXPECT_FALSE(bare.value().json_path_type().has_value());
  EXPECT_TRUE(bare.value().value_bytes_payload().empty());
  // A result here means only that the path was closed by its 0x00; the slice behind it may be
  // empty, so callers have to check before reading a nested type.
  ASSERT_TRUE(bare.value().as_json_value_bytes().has_value());
  EXPECT_TRUE(bare.value().as_json_value_bytes()->as_slice().empty());
}

// JSON terms over random paths and nested values: the views give back the
// path with its 0x00, the nested type and the value's payload; owned copies
// outlive the term.
TEST(SchemaTerm, JsonViewsModel) {
  const uint32_t seed = 4242;
  std::mt19937 rng(seed);
  const std::string letters = "ab.";
  for (int round = 0; round < 500; ++round) {
    std::string path;
    // Up to five characters of a, b and dot, so empty paths, leading dots and doubled dots occur,
    // but no escapes.
    for (size_t n = rng() % 6; n > 0; --n) path += letters[rng() % letters.size()];
    const bool expand = rng() % 2;
    Term t = Term::from_field_json_path(Field{1}, path, expand);
    // The path bytes: segments from split_json_path joined by 0x01 (dots
    // in segments too when expanded).
    std::string expected_path;
    const auto segments = split_json_path(path);
    for (size_t i = 0; i < segments.size(); ++i) {
      if (i) expected_path += '\x01';
      for (char ch : segments[i]) expected_path += expand && ch == '.' ? '\x01' : ch;
    }
    std::vector<uint8_t> payload;
    Type nested = Type::Str;
    switch (rng() % 3) {
      case 0: {
        // The text may be empty. The nested type must still be reported as text then, with an
        // empty payload.
        const std::string text(rng() % 4, 'x');
        t.append_type_and_str(text);
        payload.assign(text.begin(), text.end());
        nested = Type::Str;
        break;
      }
      case 1: {
        const uint64_t v = rng();
        t.append_type_and_u64(v);
        // Shifts from 56 down to 0 write the high byte first, as the term does. The generator
        // yields 32 bits, so the first four bytes are zero.
        for (int s = 56; s >= 0; s -= 8) payload.push_back(static_cast<uint8_t>(v >> s));
        nested = Type::U64;
        break;
      }
      default: {
        t.append_type_and_bool(true);
        payload = {0, 0, 0, 0, 0, 0, 0, 1};
        nested = Type::Bool;
        break;
      }
    }
    // The copy has to be made before the term is cleared on the next line, because value() gives a
    // view into the term's own bytes.
    ValueBytes owned = t.value().to_owned();
    t.clear_with_type(Type::Str);  // the owned copy no longer depends on the term
    const std::string label = "seed " + std::to_string(seed) + " round " + std::to_string(round);
    auto json = owned.as_json();
    ASSERT_TRUE(json.has_value()) << label;
    EXPECT_EQ(std::string(pw::as_chars(json->first)), expected_path + '\0') << label;
    EXPECT_EQ(owned.json_path_type(), nested) << label;
    // For a JSON term the payload starts after the nested type code, so neither the path nor that
    // code is part of it.
    EXPECT_EQ(owned.value_bytes_payload(), payload) << label;
    EXPECT_EQ(json->second.typ(), nested) << label;
  }
}

TEST(SchemaTerm, FullPath) {
  // Ids follow the order of the add calls: title is field 0 and attrs is field 1, as the terms
  // below assume.
  auto b = Schema::builder();
  b.add_text_field("title", TextOptions(STORED_FLAG));
  b.add_field(FieldEntry::new_json("attrs", JsonObjectOptions{}));
  const Schema schema = b.build();
  EXPECT_EQ(Term::from_field_text(Field{0}, "x").get_full_path(schema), "title");
  // The field name is joined to the path with a dot, while the segments keep the raw 0x01 between
  // them.
  EXPECT_EQ(json_term(Field{1}, "a.b", false, "x").get_full_path(schema),
            "attrs.a\x01"
            "b");
  EXPECT_FALSE(Term::from_field_text(Field{0}, "x").get_json_path().has_value());
  // The bytes ab contain no 0x00, so no path can be told apart and the field name alone is
  // returned.
  EXPECT_EQ(Term::with_bytes_and_field_and_payload(Type::Json, Field{1}, pw::as_bytes("ab"))
                .get_full_path(schema),
            "attrs");
}

}  // namespace
}  // namespace tessivo
