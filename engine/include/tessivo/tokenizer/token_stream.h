// The machinery that turns text into tokens: token streams, tokenizers that
// start them, the type-erased forms that analyzers hold, and `TextAnalyzer`,
// the analyzer the rest of the engine keeps.
//
// A tokenizer is any type with `token_stream(std::string_view text)` that
// returns a stream over the text (the `Tokenizer` concept). The stream writes
// into the tokenizer's one Token, so it needs the tokenizer to itself while
// it runs and must not outlive the tokenizer or the text. Filters wrap a
// tokenizer into a new tokenizer; chains are built as nested templates, so
// the stages of a chain call each other directly and only the outermost
// stream is reached through a virtual call.
#pragma once

#include <concepts>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tessivo/tokenizer/token.h"

namespace tessivo {

// A stream of tokens over one text. Read the current token only after
// `advance` returned true; once it returned false it keeps returning false.
class TokenStream {
 public:
  virtual ~TokenStream() = default;

  // Moves to the next token; false when the stream is exhausted.
  virtual bool advance() = 0;
  // The current token.
  virtual const Token& token() const = 0;
  // The current token, for filters that change it in place.
  virtual Token& token_mut() = 0;

  // `advance`, then the current token, or null when exhausted.
  const Token* next() { return advance() ? &token() : nullptr; }

  // Calls `sink(const Token&)` for each remaining token, in order.
  template <typename Sink>
  void process(Sink&& sink) {
    while (advance()) sink(token());
  }
};

// Streams of the concrete tokenizers have the same operations without being
// virtual; this adapter boxes one behind the `TokenStream` interface.
template <typename S>
class BoxedStream final : public TokenStream {
 public:
  explicit BoxedStream(S stream) : stream_(std::move(stream)) {}
  bool advance() override { return stream_.advance(); }
  const Token& token() const override { return stream_.token(); }
  Token& token_mut() override { return stream_.token_mut(); }

 private:
  S stream_;
};

// An owned, type-erased token stream. It is itself a stream that forwards
// to the boxed one. Moves; never copies.
class BoxTokenStream final : public TokenStream {
 public:
  explicit BoxTokenStream(std::unique_ptr<TokenStream> inner) : inner_(std::move(inner)) {}
  BoxTokenStream(BoxTokenStream&&) noexcept = default;
  BoxTokenStream& operator=(BoxTokenStream&&) noexcept = default;
  BoxTokenStream(const BoxTokenStream&) = delete;
  BoxTokenStream& operator=(const BoxTokenStream&) = delete;

  bool advance() override { return inner_->advance(); }
  const Token& token() const override { return inner_->token(); }
  Token& token_mut() override { return inner_->token_mut(); }

 private:
  std::unique_ptr<TokenStream> inner_;
};

// Boxes any stream value; a stream that already is a TokenStream subclass is
// boxed as it is.
template <typename S>
BoxTokenStream box_stream(S stream) {
  if constexpr (std::is_same_v<S, BoxTokenStream>) {
    return stream;
  } else if constexpr (std::is_base_of_v<TokenStream, S>) {
    return BoxTokenStream(std::make_unique<S>(std::move(stream)));
  } else {
    return BoxTokenStream(std::make_unique<BoxedStream<S>>(std::move(stream)));
  }
}

template <typename T>
concept Tokenizer = std::copy_constructible<T> && requires(T& t, std::string_view text) {
  {t.token_stream(text)};
};

// The type-erased form of a tokenizer, as an analyzer stores it.
class BoxableTokenizer {
 public:
  virtual ~BoxableTokenizer() = default;
  // Starts a stream over `text`, boxed.
  virtual BoxTokenStream box_token_stream(std::string_view text) = 0;
  // A deep copy: inner tokenizers, filter settings and the token buffer.
  virtual std::unique_ptr<BoxableTokenizer> box_clone() const = 0;
};

template <Tokenizer T>
class BoxableTokenizerOf final : public BoxableTokenizer {
 public:
  explicit BoxableTokenizerOf(T tokenizer) : tokenizer_(std::move(tokenizer)) {}
  BoxTokenStream box_token_stream(std::string_view text) override {
    return box_stream(tokenizer_.token_stream(text));
  }
  std::unique_ptr<BoxableTokenizer> box_clone() const override {
    return std::make_unique<BoxableTokenizerOf<T>>(tokenizer_);
  }

 private:
  T tokenizer_;
};

class TextAnalyzer;

// A tokenizer that yields no token; what a default `TextAnalyzer` holds.
class EmptyTokenizer {
 public:
  class Stream {
   public:
    bool advance() { return false; }
    const Token& token() const { return token_; }
    Token& token_mut() { return token_; }

   private:
    Token token_;
  };
  Stream token_stream(std::string_view) { return Stream(); }
};

// An analyzer: one tokenizer chain behind a box. Copies are deep. An
// analyzer runs one stream at a time; users that share one take copies.
class TextAnalyzer {
 public:
  // An analyzer over the empty tokenizer.
  TextAnalyzer() : inner_(std::make_unique<BoxableTokenizerOf<EmptyTokenizer>>(EmptyTokenizer{})) {}
  // An analyzer over any tokenizer value (a tokenizer or a filter chain).
  template <Tokenizer T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, TextAnalyzer>)
      TextAnalyzer(T tokenizer)  // NOLINT: implicit, as analyzers are made from chains
      : inner_(std::make_unique<BoxableTokenizerOf<T>>(std::move(tokenizer))) {}
  explicit TextAnalyzer(std::unique_ptr<BoxableTokenizer> inner) : inner_(std::move(inner)) {}

  TextAnalyzer(const TextAnalyzer& other) : inner_(other.inner_->box_clone()) {}
  TextAnalyzer& operator=(const TextAnalyzer& other) {
    if (this != &other) inner_ = other.inner_->box_clone();
    return *this;
  }
  TextAnalyzer(TextAnalyzer&&) noexcept = default;
  TextAnalyzer& operator=(TextAnalyzer&&) noexcept = default;

  // Starts a stream over `text`. The stream borrows this analyzer and the
  // text until it is dropped.
  BoxTokenStream token_stream(std::string_view text) { return inner_->box_token_stream(text); }

 private:
  std::unique_ptr<BoxableTokenizer> inner_;
};

}  // namespace tessivo
