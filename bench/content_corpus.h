// The generated corpus of the content-index benchmarks: documents with a
// relative path, a body of words drawn from a 20,000-word vocabulary skewed
// towards its first words (as natural text is), and an excerpt.
#pragma once

#include <random>
#include <string>
#include <vector>

struct Corpus {
  std::vector<std::string> relative, body, excerpt;
  size_t body_bytes = 0;
};

inline std::vector<std::string> corpus_vocabulary() {
  std::mt19937 rng(42);
  std::vector<std::string> vocabulary;
  for (int i = 0; i < 20'000; ++i) {
    std::string w;
    for (uint32_t k = 0, n = 2 + rng() % 9; k < n; ++k) w += char('a' + rng() % 26);
    vocabulary.push_back(std::move(w));
  }
  return vocabulary;
}

inline Corpus make_corpus(size_t docs, size_t words_per_doc) {
  std::mt19937 rng(42);
  const std::vector<std::string> vocabulary = corpus_vocabulary();
  for (int i = 0; i < 20'000; ++i)  // the draws the vocabulary took, so bodies stay as they were
    for (uint32_t k = 0, n = 2 + rng() % 9; k < n; ++k) (void)rng();
  Corpus c;
  for (size_t d = 0; d < docs; ++d) {
    std::string body;
    for (size_t k = 0; k < words_per_doc; ++k) {
      const double u = double(rng()) / double(std::mt19937::max());
      body += vocabulary[size_t(u * u * u * double(vocabulary.size()))];
      body += k % 12 == 11 ? ". " : " ";
    }
    c.body_bytes += body.size();
    c.relative.push_back("projects/dir" + std::to_string(d % 97) + "/file" + std::to_string(d) +
                         ".txt");
    c.excerpt.push_back(body.substr(0, 200));
    c.body.push_back(std::move(body));
  }
  return c;
}
