// Indexing throughput of the content index against Xapian. Both engines
// index the same documents from memory (the corpus of tessivo_corpus.py),
// in interleaved rounds, each into a fresh folder:
//   ours    the content index's extended schema ("relative" raw and fast,
//           "body" with positions after Han characters are spaced apart,
//           "excerpt" stored), one writer thread, 20,000,000 bytes, per
//           file a delete of its "relative" term then the add, a commit
//           every 10,000 documents, timed until wait_merging_threads.
//   Xapian  positions, no stemming, the path as document data and a unique
//           id term replaced per file, the same commits, timed until close;
//           two rows: "xapian" indexes every Han character as a term of its
//           own, as ours does (the text with Han characters spaced apart),
//           "xapian-bi" the characters and every pair of neighbours
//           (FLAG_CJK_NGRAM over the raw text: more terms than ours).
// Prints medians of docs/s and MB/s, the bytes of each folder (ours also
// without ".store", and by file kind) and the ratios, with the load average.
//
// Usage: bench_tessivo_index --corpus FILE [--rounds N]
#include <xapian.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "load_average.h"
#include "tessivo/index/index.h"
#include "tessivo/writer/index_writer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Doc {
  std::string path;
  std::string text;
};

std::vector<Doc> read_corpus(const std::string& file, size_t& text_bytes) {
  std::ifstream in(file, std::ios::binary);
  std::vector<Doc> docs;
  std::string path;
  size_t len = 0;
  while (in >> path >> len) {
    in.get();  // the line feed
    Doc d{path, std::string(len, '\0')};
    in.read(d.text.data(), static_cast<std::streamsize>(len));
    text_bytes += len;
    docs.push_back(std::move(d));
  }
  return docs;
}

bool is_han(char32_t c) { return (c >= 0x3400 && c <= 0x9FFF) || (c >= 0x20000 && c <= 0x323AF); }

// One space before and after every Han character, as the content index
// indexes its bodies.
std::string separate_han(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : b & (0xFF >> (n + 1));
    for (size_t k = 1; k < n && i + k < text.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (is_han(c)) {
      out += ' ';
      out.append(text, i, n);
      out += ' ';
    } else {
      out.append(text, i, n);
    }
    i += n;
  }
  return out;
}

std::string excerpt_of(const std::string& text) {
  size_t cut = std::min<size_t>(text.size(), 8192);
  while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

uint64_t folder_bytes(const fs::path& dir, const std::string& skip_ending = "") {
  uint64_t total = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (!skip_ending.empty() && name.ends_with(skip_ending)) continue;
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

// Bytes per file name extension (".store", ".pos" ...).
std::map<std::string, uint64_t> bytes_by_kind(const fs::path& dir) {
  std::map<std::string, uint64_t> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().extension().string()] += e.file_size();
  return out;
}

struct Round {
  double seconds = 0;
  uint64_t bytes = 0;
  uint64_t bytes_without_store = 0;
  std::map<std::string, uint64_t> by_kind;
};

constexpr size_t kCommitEvery = 10'000;

Round run_ours(const std::vector<Doc>& docs, const fs::path& dir) {
  using namespace tessivo;
  fs::create_directories(dir);
  SchemaBuilder b = Schema::builder();
  const Field relative = b.add_text_field("relative", RAW_TEXT | FAST_FLAG);
  const Field body = b.add_text_field("body", TOKENIZED_TEXT);
  const Field excerpt = b.add_text_field("excerpt", STORED_FLAG);
  Index index = Index::create_in_dir(dir.string(), b.build()).value();
  const auto start = Clock::now();
  IndexWriter writer = index.writer_with_num_threads(1, 20'000'000).value();
  auto commit = [&](size_t n) {
    auto prepared = writer.prepare_commit().value();
    prepared.set_payload(fmt::format("bench {}", n));
    (void)std::move(prepared).commit_future().wait().value();
  };
  for (size_t i = 0; i < docs.size(); ++i) {
    (void)writer.delete_term(Term::from_field_text(relative, docs[i].path)).value();
    CompactDoc doc;
    doc.add_text(relative, docs[i].path);
    doc.add_text(body, separate_han(docs[i].text));
    doc.add_text(excerpt, excerpt_of(docs[i].text));
    (void)writer.add_document(std::move(doc)).value();
    if ((i + 1) % kCommitEvery == 0) commit(i + 1);
  }
  commit(docs.size());
  (void)std::move(writer).wait_merging_threads().value();
  Round r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.bytes = folder_bytes(dir);
  r.bytes_without_store = folder_bytes(dir, ".store");
  r.by_kind = bytes_by_kind(dir);
  return r;
}

// bigrams: FLAG_CJK_NGRAM over the raw text; else single Han characters,
// spaced apart as ours are (timed too, as ours is).
Round run_xapian(const std::vector<Doc>& docs, const fs::path& dir, bool bigrams) {
  const auto start = Clock::now();
  Xapian::WritableDatabase db(dir.string(), Xapian::DB_CREATE_OR_OVERWRITE);
  Xapian::TermGenerator generator;
  if (bigrams) generator.set_flags(Xapian::TermGenerator::FLAG_CJK_NGRAM);
  for (size_t i = 0; i < docs.size(); ++i) {
    Xapian::Document doc;
    generator.set_document(doc);
    generator.index_text(bigrams ? docs[i].text : separate_han(docs[i].text));
    doc.set_data(docs[i].path);
    const std::string id = "Q" + docs[i].path;
    doc.add_boolean_term(id);
    db.replace_document(id, doc);
    if ((i + 1) % kCommitEvery == 0) db.commit();
  }
  db.commit();
  db.close();
  Round r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.bytes = folder_bytes(dir);
  r.bytes_without_store = r.bytes;
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // rounds show as they end
  std::string corpus;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--corpus") corpus = argv[i + 1];
    if (flag == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  if (corpus.empty()) {
    std::fprintf(stderr, "usage: bench_tessivo_index --corpus FILE [--rounds N]\n");
    return 2;
  }
  size_t text_bytes = 0;
  const std::vector<Doc> docs = read_corpus(corpus, text_bytes);
  const fs::path base = fs::temp_directory_path() / fmt::format("bench-tessivo-index-{}", getpid());
  // Sides: ours, Xapian with single Han characters, Xapian with bigrams.
  const char* names[] = {"ours", "xapian", "xapian-bi"};
  constexpr size_t kSides = std::size(names);
  std::vector<double> seconds[kSides];
  Round last[kSides];
  std::printf("%zu documents, %.1f MB of text, load %s\n", docs.size(), text_bytes / 1e6,
              pw::bench::load_average().c_str());
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < kSides; ++k) {
      const size_t side = (size_t(r) + k) % kSides;  // turn who goes first
      const fs::path dir = base / fmt::format("{}-{}", names[side], r);
      Round got = side == 0 ? run_ours(docs, dir) : run_xapian(docs, dir, side == 2);
      seconds[side].push_back(got.seconds);
      last[side] = got;
      std::printf("round %d %-9s %.3f s (load %s)\n", r, names[side], got.seconds,
                  pw::bench::load_average().c_str());
      fs::remove_all(dir);
    }
  }
  fs::remove_all(base);
  const double mb = text_bytes / 1e6;
  std::printf("\n%-9s %10s %8s %14s %16s %10s\n", "engine", "docs/s", "MB/s", "folder bytes",
              "without .store", "folder/text");
  for (size_t side = 0; side < kSides; ++side) {
    const double m = median(seconds[side]);
    std::printf("%-9s %10.0f %8.2f %14llu %16s %10.2f\n", names[side], docs.size() / m, mb / m,
                static_cast<unsigned long long>(last[side].bytes),
                side == 0 ? fmt::format("{}", last[side].bytes_without_store).c_str() : "-",
                double(last[side].bytes) / double(text_bytes));
  }
  std::printf("ours by kind:");
  for (const auto& [kind, bytes] : last[0].by_kind)
    std::printf(" %s %.1f MB (%.3fx)", kind.c_str(), bytes / 1e6,
                double(bytes) / double(text_bytes));
  std::printf("\n");
  const double o = median(seconds[0]);
  for (size_t side = 1; side < kSides; ++side)
    std::printf("ours/%s: docs/s %.2fx, folder %.2fx\n", names[side], median(seconds[side]) / o,
                double(last[0].bytes) / double(last[side].bytes));
  std::printf("load %s\n", pw::bench::load_average().c_str());
  return 0;
}
