// Damaged columnar files: random byte changes anywhere in a valid file must
// give errors or some values, never a fault or a read outside the bytes.
#include <gtest/gtest.h>

#include <random>

#include "columnar_test_support.h"
#include "tessivo/columnar/merge.h"

namespace tessivo::columnar {
namespace {

using testing::write_columnar;

// Opens every column and reads every document's values and texts; returns
// how many reads succeeded.
size_t read_everything(const std::vector<uint8_t>& bytes) {
  auto reader = ColumnarReader::open(FileSlice(bytes));
  if (!reader) return 0;
  size_t ok = 0;
  auto it = reader->iter_columns();
  while (auto c = it.next()) {
    (void)c->second.space_usage();
    auto lenient = c->second.open_u64_lenient();
    auto col = c->second.open();
    if (!col || !lenient) continue;
    // A damaged footer may claim billions of rows: read the first ones.
    const uint32_t docs = std::min<uint32_t>(reader->num_rows(), 1000);
    const auto& u = **lenient;
    for (uint32_t d = 0; d < docs; ++d) {
      auto values = u.values_for_doc(d);
      while (values.next()) ++ok;
    }
    std::vector<uint32_t> found;
    u.docs_in_value_range(0, UINT64_MAX, 0, docs, found);
    if (auto s = col->as<StrColumn>()) {
      std::string text;
      for (uint32_t d = 0; d < docs; ++d) {
        auto ords = s->term_ords(d);
        while (auto o = ords.next()) ok += s->ord_to_str(*o, text).value_or(false);
      }
    }
    if (reader->num_rows() <= 1000) (void)col->debug_string();
  }
  return ok;
}

// A small file of every shape, and one with a dense optional index and a
// multivalued column over more documents.
std::vector<std::vector<uint8_t>> good_files() {
  std::vector<std::vector<uint8_t>> files;
  files.push_back(write_columnar(300, [](ColumnarWriter& w) {
    for (uint32_t d = 0; d < 300; ++d) {
      if (d % 3 == 0) w.record_str(d, "path", "dir/file" + std::to_string(d % 17));
      w.record_numerical(d, "size", NumericalValue::from_u64(d * 1000 + 7));
      if (d % 5 == 0) {
        w.record_numerical(d, "multi", NumericalValue::from_i64(-int64_t(d)));
        w.record_numerical(d, "multi", NumericalValue::from_i64(int64_t(d)));
      }
      if (d % 7 == 0) w.record_bool(d, "flag", d % 2 == 0);
    }
    Ipv6Octets ip{};
    ip[15] = 4;
    w.record_ip_addr(3, "ip", ip);
  }));
  files.push_back(write_columnar(6000, [](ColumnarWriter& w) {
    for (uint32_t d = 0; d < 6000; ++d) {
      if (d % 7 != 0) w.record_numerical(d, "dense", NumericalValue::from_u64(d));
      if (d % 50 == 0) {
        w.record_str(d, "tags", "t" + std::to_string(d % 3));
        w.record_str(d, "tags", "u");
      }
    }
  }));
  return files;
}

TEST(ColumnarDamage, RandomByteChangesNeverFault) {
  for (const auto& good : good_files()) {
    ASSERT_GT(read_everything(good), 300u);
    const uint32_t seed = 5150;
    std::mt19937 rng(seed);
    for (int round = 0; round < 1500; ++round) {
      auto bad = good;
      const int changes = 1 + int(rng() % 3);
      for (int c = 0; c < changes; ++c) bad[rng() % bad.size()] = uint8_t(rng());
      try {
        read_everything(bad);
        // Merging the damaged file with the good one fails or writes a file.
        auto damaged = ColumnarReader::open(FileSlice(bad));
        if (damaged && damaged->num_rows() <= 100000) {
          const auto intact = ColumnarReader::open(FileSlice(good)).value();
          const std::vector<const ColumnarReader*> inputs{&intact, &*damaged};
          std::vector<uint8_t> out;
          VecWriter sink(out);
          const uint32_t rows = std::min<uint32_t>(damaged->num_rows(), 1000);
          std::vector<RowAddr> shuffled;
          for (uint32_t r = 0; r < rows; r += 2) shuffled.push_back({1, r});
          for (uint32_t r = 0; r < std::min<uint32_t>(intact.num_rows(), 1000); r += 3)
            shuffled.push_back({0, r});
          const MergeRowOrder orders[] = {
              ShuffleMergeOrder::from_rows(
                  std::vector<uint32_t>{intact.num_rows(), damaged->num_rows()}, shuffled),
              StackMergeOrder::stack(inputs)};
          for (const auto& order : orders) {
            out.clear();
            if (merge_columnar(inputs, {}, order, sink)) read_everything(out);
          }
        }
      } catch (const std::exception& e) {
        FAIL() << "seed " << seed << " round " << round << ": " << e.what();
      }
    }
  }
}

}  // namespace
}  // namespace tessivo::columnar
