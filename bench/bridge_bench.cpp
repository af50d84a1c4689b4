// The core interface's own costs: encoding and decoding a page of 500 hits,
// one page of a warmed search session, and folder columns over a large result.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core_side/search_session.h"
#include "core_side/wire.h"
#include "doubles/in_memory_catalogue.h"
#include "doubles/in_memory_extract.h"
#include "doubles/in_memory_nas.h"

namespace {

using namespace pw::bridge;

// `total` is a plain number in the page and does not depend on `hits`. The index goes into each
// hit's path, size and time, so no two hits are alike.
SearchPage make_page(size_t hits) {
  SearchPage page;
  page.total = 1000000;
  for (size_t i = 0; i < hits; ++i)
    page.hits.push_back(
        SearchHit{"3f2a7c1e-source", "projects/2024/report-" + std::to_string(i) + ".pdf", i * 37,
                  1700000000 + static_cast<int64_t>(i), 5, FileKind::Document, std::nullopt, 1.0f});
  return page;
}

void BM_EncodeSearchPage(benchmark::State& state) {
  SearchPage page = make_page(500);
  for (auto _ : state) {
    OwnedBuffer out = encode_value(page);
    benchmark::DoNotOptimize(out.bytes().data());
  }
  // Counts hits, not pages: the 500 has to match the argument of `make_page` above.
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_EncodeSearchPage);

void BM_DecodeSearchPage(benchmark::State& state) {
  // Encoded once, before the loop, so the timing covers decoding alone.
  OwnedBuffer encoded = encode_value(make_page(500));
  for (auto _ : state) {
    auto page = decode_value<SearchPage>(encoded.bytes());
    benchmark::DoNotOptimize(page->hits.data());
  }
  state.SetItemsProcessed(state.iterations() * 500);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(encoded.bytes().size()));
}
BENCHMARK(BM_DecodeSearchPage);

// Opens a catalog over in-memory services, then fills it. The concrete `catalogue` pointer is kept
// beside `services` because the entries go in through its `state(dir)`, under the same `dir` the
// catalog was opened with.
struct Fixture {
  Fixture(size_t entries) {
    auto s = std::make_shared<services::Services>();
    catalogue = std::make_shared<services::InMemoryCatalogue>();
    s->catalogue = catalogue;
    s->nas = std::make_shared<services::InMemoryNas>();
    s->extract = std::make_shared<services::InMemoryExtract>();
    services = s;
    std::string dir = "/tmp/pw-bridge-bench-" + std::to_string(entries);
    catalog = *Catalog::open(*s, "src", "/data", dir, std::nullopt, cancel);
    std::vector<services::InMemoryEntry> all;
    for (size_t i = 0; i < entries; ++i) {
      services::InMemoryEntry e;
      // Spreads the files over 97 folders, d0 to d96. Entry 5 becomes "d5/f5.txt", the path
      // BM_Columns asks for, so a change here must be made there too.
      e.relative = "d" + std::to_string(i % 97) + "/f" + std::to_string(i) + ".txt";
      // 7919 shares no factor with 100000, so up to 100000 entries all get different sizes, in
      // scattered order: entry 13 gives 102947 % 100000 = 2947. The sort by size in BM_SessionPage
      // therefore meets no ties.
      e.bytes = (i * 7919) % 100000;
      all.push_back(std::move(e));
    }
    catalogue->state(dir)->replace_entries(std::move(all));
  }
  std::shared_ptr<const services::Services> services;
  std::shared_ptr<services::InMemoryCatalogue> catalogue;
  services::CancelFlag cancel{false};
  Ref<Catalog> catalog;
};

void BM_SessionPage(benchmark::State& state) {
  Fixture f(static_cast<size_t>(state.range(0)));
  SearchOptions o{};
  o.sort = SortField::Size;
  o.limit = 500;
  SearchSession session(f.services, {f.catalog}, o);
  (void)session.page(0, 500, f.cancel);  // warms the ranking cache
  uint64_t offset = 0;
  for (auto _ : state) {
    auto page = session.page(offset, 500, f.cancel);
    OwnedBuffer out = encode_value(*page);
    benchmark::DoNotOptimize(out.bytes().data());
    // Steps through the result and starts over: with 50000 entries, offset 49500 is followed by 0,
    // after 100 full pages. An argument that is not a multiple of 500 would bring in short pages,
    // and zero would divide by zero.
    offset = (offset + 500) % static_cast<uint64_t>(state.range(0));
  }
}
BENCHMARK(BM_SessionPage)->Arg(50000);

void BM_Columns(benchmark::State& state) {
  Fixture f(static_cast<size_t>(state.range(0)));
  SearchOptions o{};
  o.sort = SortField::Name;
  SearchSession session(f.services, {f.catalog}, o);
  for (auto _ : state) {
    auto columns = session.columns("src", "d5/f5.txt", 500, f.cancel);
    benchmark::DoNotOptimize(columns->rows.data());
  }
  // The rate is in catalogue entries, 50000 for each call, not in the 500 passed to `columns`.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Columns)->Arg(50000);

}  // namespace

BENCHMARK_MAIN();
