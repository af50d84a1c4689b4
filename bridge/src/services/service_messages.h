// Texts of the catalogue, NAS and extraction layers as the services behind
// the interface produce them, in one place. The catalogue's own texts are the
// core's constants, so the in-memory catalogue answers exactly as the real one.
#pragma once

#include <string_view>

#include "core/catalogue/catalog_error.h"
#include "core/nas/nas_error.h"
#include "core/scan/update.h"

namespace pw::bridge::services {

inline constexpr std::string_view kMsgCancelled = core::kCatalogCancelledMessage;
inline constexpr std::string_view kMsgRootUnavailable = core::kRootUnavailableMessage;
inline constexpr std::string_view kMsgRootNotFolder = core::kRootNotFolderMessage;
inline constexpr std::string_view kMsgRootIdentityChanged = core::kRootIdentityMessage;
inline constexpr std::string_view kMsgSourceMismatch = core::kSourceMismatchMessage;
inline constexpr std::string_view kMsgIndexCorrupt = core::kInvalidDataMessage;
inline constexpr std::string_view kMsgUnreadableFile = "无法读取文件";

inline constexpr std::string_view kMsgNasAddress = core::nas::kMsgBadAccount;
inline constexpr std::string_view kMsgUrlNoScheme = "relative URL without a base";
inline constexpr std::string_view kMsgUrlEmptyHost = "empty host";
inline constexpr std::string_view kMsgNasUnreachable = "NAS 当前无法连接";
inline constexpr std::string_view kMsgNasToken = "NAS 访问令牌无效";
inline constexpr std::string_view kMsgNasNoOffline = "没有可用的离线目录";
inline constexpr std::string_view kMsgThumbnailMissing = "缩略图不存在";
inline constexpr std::string_view kMsgSessionFailed = core::nas::kMsgSessionFailed;

inline constexpr std::string_view kMsgPreviewInvalid = "格式无效或超出提取上限";

}  // namespace pw::bridge::services
