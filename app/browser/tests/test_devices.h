// Devices the listing tests put their rows on.
#pragma once

#include "sources/device.h"

namespace pw::browser::testing {

// The computer's own disk and a network share.
inline const sources::Device kComputer{
    "计算机", sources::StorageKind::mac, "/", std::nullopt, std::nullopt, std::nullopt};
inline const sources::Device kShare{
    "NAS", sources::StorageKind::network, "/mnt/nas", std::nullopt, std::nullopt, std::nullopt};

}  // namespace pw::browser::testing
