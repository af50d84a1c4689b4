// The extraction service over the core's document preview: the lines of
// `core::extract::document_preview` come back unchanged, and its failures
// with their own text.
#pragma once

#include "core/extract/extract.h"
#include "services/services.h"

namespace pw::bridge::services {

// An extraction failure as the interface's layers report it: cancellation as
// kind Cancelled, everything else as Other; the message is the core's.
Failure from_extract_error(const core::extract::ExtractError& error);

class CoreExtract final : public ExtractService {
 public:
  Result<std::vector<std::string>> document_preview(std::string_view ext,
                                                    std::span<const uint8_t> bytes,
                                                    std::optional<uint32_t> entry) override;
};

}  // namespace pw::bridge::services
