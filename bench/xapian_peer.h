// The full-text peer of the query benchmarks: Xapian, fed our analyzer's
// tokens with their positions (no stemming) and searched under
// BM25Weight(1.2, 0, 1, 0.75, 0). It runs on two backends, its in-memory one
// (plain vectors, nothing to decode) and its glass files in a temporary
// folder (its own compressed format, as ours is, read from the page cache
// once warm); the folder is removed with the peers. Also the timing helpers
// both benchmarks print with.
#pragma once

#include <xapian.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "load_average.h"
#include "tessivo/tokenizer/token_stream.h"

namespace bench {

using pw::bench::load_average;

using Clock = std::chrono::steady_clock;
using Tokens = std::vector<std::pair<std::string, uint64_t>>;

inline double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The text's tokens as our analyzer cuts them, with their positions.
inline Tokens tokens_of(tessivo::TextAnalyzer& analyzer, const std::string& text) {
  Tokens out;
  tessivo::BoxTokenStream stream = analyzer.token_stream(text);
  while (const tessivo::Token* t = stream.next()) out.emplace_back(t->text, t->position);
  return out;
}

// Words joined by AND; a clause of two or more words is a phrase.
using Search = std::vector<std::vector<std::string>>;

inline Xapian::Query xapian_query(const Search& search) {
  std::vector<Xapian::Query> parts;
  for (const auto& words : search) {
    if (words.size() == 1)
      parts.emplace_back(words[0]);
    else
      parts.emplace_back(Xapian::Query::OP_PHRASE, words.begin(), words.end());
  }
  return Xapian::Query(Xapian::Query::OP_AND, parts.begin(), parts.end());
}

// Words joined by OR.
inline Xapian::Query xapian_union(const Search& search) {
  std::vector<Xapian::Query> parts;
  for (const auto& words : search) parts.emplace_back(words[0]);
  return Xapian::Query(Xapian::Query::OP_OR, parts.begin(), parts.end());
}

class XapianPeers {
 public:
  struct Peer {
    const char* name;
    Xapian::Database db;
    Xapian::Enquire enquire;
    std::vector<double> latencies;  // of the current kind, one per query
  };

  XapianPeers()
      : glass_dir_((std::filesystem::temp_directory_path() / "bench_xapian.XXXXXX").string()) {
    if (mkdtemp(glass_dir_.data()) == nullptr) std::abort();
    memory_ = Xapian::WritableDatabase(std::string(), Xapian::DB_BACKEND_INMEMORY);
    glass_ = Xapian::WritableDatabase(glass_dir_,
                                      Xapian::DB_CREATE_OR_OVERWRITE | Xapian::DB_BACKEND_GLASS);
  }
  ~XapianPeers() {
    peers_.clear();
    glass_.close();
    std::error_code ignored;
    std::filesystem::remove_all(glass_dir_, ignored);
  }
  XapianPeers(const XapianPeers&) = delete;
  XapianPeers& operator=(const XapianPeers&) = delete;

  // Adds one document (Xapian numbers them from 1 in this order), with
  // `data` as its stored data.
  void add(const Tokens& tokens, const std::string& data = {}) {
    Xapian::Document doc;
    for (const auto& [text, position] : tokens)
      doc.add_posting(text, static_cast<Xapian::termpos>(position + 1));
    if (!data.empty()) doc.set_data(data);
    memory_.add_document(doc);
    glass_.add_document(doc);
  }
  // Commits both and opens the searchers.
  void finish() {
    memory_.commit();
    glass_.commit();
    const Xapian::Database glass_reader(glass_dir_);
    peers_.push_back({"memory", memory_, Xapian::Enquire(memory_), {}});
    peers_.push_back({"glass", glass_reader, Xapian::Enquire(glass_reader), {}});
    for (Peer& peer : peers_)
      peer.enquire.set_weighting_scheme(Xapian::BM25Weight(1.2, 0, 1, 0.75, 0));
  }

  std::vector<Peer>& peers() { return peers_; }

 private:
  std::string glass_dir_;
  Xapian::WritableDatabase memory_;
  Xapian::WritableDatabase glass_;
  std::vector<Peer> peers_;
};

}  // namespace bench
