// Postings decoding: one packed block of 128 values per processor form (plain
// and as strict deltas), and a full walk of a term's documents and
// frequencies through the segment cursor.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include "tessivo/common/writer.h"
#include "tessivo/directory/composite_file.h"
#include "tessivo/postings/field_postings.h"
#include "tessivo/postings/postings_serializer.h"
#include "tessivo/schema/schema.h"
#include "tessivo/termdict/term_dictionary.h"

namespace {

using namespace tessivo;
using namespace tessivo::postings;

// Seeding with the width gives each width the same values on every run and for every processor
// form.
std::vector<uint8_t> random_block(uint32_t width, const Packer128& packer) {
  std::mt19937 rng(width);
  std::vector<uint32_t> values(kBlockLen);
  // Shifting a 32-bit value by 32 is undefined, so width 32 takes its mask directly; width 3 gives
  // 7.
  const uint32_t mask = width == 32 ? UINT32_MAX : (uint32_t{1} << width) - 1;
  for (uint32_t& v : values) v = static_cast<uint32_t>(rng()) & mask;
  // 128 values of width bits fill 128 * width / 8 = 16 * width bytes, for example 144 at width 9.
  std::vector<uint8_t> out(16 * width);
  packer.pack(values.data(), width, out.data());
  return out;
}

void BM_Unpack(benchmark::State& state) {
  const auto forms = available_packer_forms();
  const size_t form = static_cast<size_t>(state.range(0));
  // The first argument indexes the forms this processor offers, so a shorter list skips the
  // surplus indices.
  if (form >= forms.size()) {
    state.SkipWithError("form not available on this processor");
    return;
  }
  const Packer128& packer = packer_of(forms[form]);
  const uint32_t width = static_cast<uint32_t>(state.range(1));
  const bool deltas = state.range(2) != 0;
  const auto block = random_block(width, packer);
  // Aligned to 32 bytes, the size of an AVX2 register.
  alignas(32) uint32_t out[kBlockLen];
  for (auto _ : state) {
    if (deltas)
      packer.unpack_deltas(block.data(), width, 17, 1, out);
    else
      packer.unpack(block.data(), width, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBlockLen));
  state.SetLabel(forms[form] == PackerForm::Scalar  ? "scalar"
                 : forms[form] == PackerForm::Sse41 ? "sse4.1"
                                                    : "avx2");
}
BENCHMARK(BM_Unpack)->ArgsProduct({{0, 1, 2}, {3, 9, 17}, {0, 1}});

void BM_WalkTerm(benchmark::State& state) {
  const uint32_t num_docs = static_cast<uint32_t>(state.range(0));
  SchemaBuilder builder;
  builder.add_text_field("body",
                         TextOptions().set_indexing_options(
                             TextFieldIndexing().set_index_option(IndexRecordOption::WithFreqs)));
  auto terms = std::make_shared<std::vector<uint8_t>>();
  auto postings = std::make_shared<std::vector<uint8_t>>();
  auto positions = std::make_shared<std::vector<uint8_t>>();
  // The writers append to vectors the function still owns, because the sections are read back from
  // them after the serializer is closed.
  auto writer = [](auto out) {
    return std::make_unique<BufWriter>(std::make_unique<VecWriter>(*out));
  };
  {
    InvertedIndexSerializer index(writer(terms), writer(postings), writer(positions),
                                  builder.build());
    auto field = index.new_field(Field{0}, num_docs, nullptr).value();
    const uint8_t key[] = {'t'};
    (void)field.new_term(key, num_docs, true);
    std::mt19937 rng(1);
    uint32_t doc = 0;
    for (uint32_t i = 0; i < num_docs; ++i) {
      // Gaps of 1 to 8 keep the document numbers strictly ascending; a million documents end at
      // 8,000,000 at most, well within 32 bits.
      doc += 1 + rng() % 8;
      // Frequencies run from 1 to 4; the position list is empty because the field is indexed
      // WithFreqs.
      field.write_doc(doc, 1 + rng() % 4, {});
    }
    (void)field.close();
    (void)std::move(index).close();
  }
  auto section = [](const std::vector<uint8_t>& file) {
    return CompositeFile::open(FileSlice(file)).value().open_read(0).value();
  };
  const TermDictionary dict = TermDictionary::open(section(*terms)).value();
  const FieldPostings reader(dict, section(*postings).slice_from(8), section(*positions),
                             IndexRecordOption::WithFreqs);
  const uint8_t key[] = {'t'};
  // The outer value() unwraps the lookup's result, the inner one the entry, which exists since the
  // term was written above.
  const TermInfo info = dict.get(key).value().value();
  for (auto _ : state) {
    // A walk uses its cursor up, so each iteration opens a new one and its opening is timed too.
    auto cursor = reader.read_postings_from_terminfo(info, IndexRecordOption::WithFreqs).value();
    uint64_t sum = 0;
    // The cursor already stands on its first document when opened, so doc() is read before any
    // advance(). Summing the frequencies makes the walk use them.
    for (uint32_t d = cursor.doc(); d != kTerminated; d = cursor.advance())
      sum += cursor.term_freq();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * num_docs));
}
BENCHMARK(BM_WalkTerm)->Arg(1'000'000);

}  // namespace

BENCHMARK_MAIN();
