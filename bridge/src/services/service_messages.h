// Texts of the catalogue, NAS and extraction layers as the in-memory services
// produce them, in one place.
#pragma once

#include <string_view>

namespace pw::bridge::services {

inline constexpr std::string_view kMsgCancelled = "任务已取消";
inline constexpr std::string_view kMsgRootUnavailable = "目录不可用";
inline constexpr std::string_view kMsgRootNotFolder = "需要真实文件夹";
inline constexpr std::string_view kMsgRootIdentityChanged = "目录身份已改变";
inline constexpr std::string_view kMsgSourceMismatch = "索引与来源不匹配";
inline constexpr std::string_view kMsgIndexCorrupt = "索引已损坏或版本不兼容";
inline constexpr std::string_view kMsgUnreadableFile = "无法读取文件";

inline constexpr std::string_view kMsgNasAddress =
    "请使用 HTTPS 或本机回环地址，并填写共享标识和访问令牌";
inline constexpr std::string_view kMsgUrlNoScheme = "relative URL without a base";
inline constexpr std::string_view kMsgUrlEmptyHost = "empty host";
inline constexpr std::string_view kMsgNasUnreachable = "NAS 当前无法连接";
inline constexpr std::string_view kMsgNasToken = "NAS 访问令牌无效";
inline constexpr std::string_view kMsgNasNoOffline = "没有可用的离线目录";
inline constexpr std::string_view kMsgThumbnailMissing = "缩略图不存在";
inline constexpr std::string_view kMsgSessionFailed = "搜索会话已失效，请刷新";

inline constexpr std::string_view kMsgPreviewInvalid = "格式无效或超出提取上限";

}  // namespace pw::bridge::services
