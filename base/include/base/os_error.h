// Operating-system failures as text: "<the system's description> (os error N)".
#pragma once

#include <string>

namespace pw {

// The description of errno value `err` from strerror_r, then " (os error N)".
std::string os_error_text(int err);

}  // namespace pw
