// Renames that never overwrite: an exclusive rename that fails when the
// destination exists, and an atomic exchange of two existing names.
#pragma once

#include <expected>
#include <string>

#include "platform/error.h"
#include "platform/fileops/mount_points.h"
#include "platform/fileops/system_calls.h"

namespace pw::platform {

// Moves `from` to `to` unless `to` exists (EEXIST). File systems that cannot
// rename exclusively fail with their own error (EINVAL on some FUSE and NFS
// mounts); the caller never falls back to testing first and renaming after.
std::expected<void, Error> rename_exclusive(const std::string& from, const std::string& to,
                                            SystemCalls& sys = real_system_calls());

// Swaps the two existing names `a` and `b` atomically. On a gvfs share, whose
// exchange cannot be trusted, it is refused with ENOTSUP before any call.
std::expected<void, Error> rename_exchange(const std::string& a, const std::string& b,
                                           const MountPoints& mounts,
                                           SystemCalls& sys = real_system_calls());

}  // namespace pw::platform
