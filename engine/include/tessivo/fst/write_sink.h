// Lets an FST builder write into one of the engine's byte writers, keeping
// the writer's own I/O error for the caller.
#pragma once

#include <optional>

#include "tessivo/common/io_error.h"
#include "tessivo/common/writer.h"
#include "tessivo/fst/builder.h"

namespace tessivo::fst {

class WriteSink final : public ByteSink {
 public:
  explicit WriteSink(Write& out) : out_(out) {}
  std::expected<void, SinkError> write(std::span<const uint8_t> bytes) override {
    if (auto r = out_.write_all(bytes); !r) return fail(r.error());
    return {};
  }
  std::expected<void, SinkError> flush() override {
    if (auto r = out_.flush(); !r) return fail(r.error());
    return {};
  }
  // The writer's error behind an Io error of the builder, when there was one;
  // otherwise the FST error as an I/O error of kind Other with its text.
  IoError to_io_error(const Error& e) const {
    if (e.kind == Error::Kind::Io && last_error_) return *last_error_;
    return IoError::custom(IoErrorKind::Other, e.to_string());
  }

 private:
  std::unexpected<SinkError> fail(const IoError& e) {
    last_error_ = e;
    return std::unexpected(SinkError{e.to_string()});
  }
  Write& out_;
  std::optional<IoError> last_error_;
};

}  // namespace tessivo::fst
