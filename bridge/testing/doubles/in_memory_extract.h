// The in-memory extraction service, for tests of the interface's own
// behaviour: it previews plain-text documents only; all other kinds, archive
// members included, fail as unreadable. The process itself previews through
// the core (core_extract.h).
#pragma once

#include "services/services.h"

namespace pw::bridge::services {

class InMemoryExtract final : public ExtractService {
 public:
  // Lines of a UTF-8 text document (at most 200, each at most 400 bytes).
  Result<std::vector<std::string>> document_preview(std::string_view ext,
                                                    std::span<const uint8_t> bytes,
                                                    std::optional<uint32_t> entry) override;
};

}  // namespace pw::bridge::services
