// Failures of the NAS client, the offline catalogue and the merged search,
// and their exact texts. Two kinds are acted upon: NotConnected (the only
// failure that lets a first page fall back to the offline catalogue) and
// Interrupted (cancellation, never marks a merged search failed).
#pragma once

#include <string>
#include <string_view>

namespace pw::core::nas {

inline constexpr std::string_view kMsgNotConnected = "not connected";
inline constexpr std::string_view kMsgCancelled = "任务已取消";
inline constexpr std::string_view kMsgBadAccount =
    "请使用 HTTPS 或本机回环地址，并填写共享标识和访问令牌";
inline constexpr std::string_view kMsgUnreadable = "无法读取 NAS 响应";
// The NAS's certificate is not trusted, or names another host.
inline constexpr std::string_view kMsgCertificate = "NAS 证书无效或与地址不符。";
// The HTTP client's own failures while a reply is read.
inline constexpr std::string_view kMsgReplyTimedOut = "NAS 响应超时";
inline constexpr std::string_view kMsgReplyCut = "NAS 响应不完整";
inline constexpr std::string_view kMsgConnectionLost = "与 NAS 的连接中断";
inline constexpr std::string_view kMsgTooLarge = "NAS 响应过大";
inline constexpr std::string_view kMsgUnauthorized = "共享授权已失效或不允许同步";
inline constexpr std::string_view kMsgRevisionChanged = "共享索引已更新，请重新搜索";
inline constexpr std::string_view kMsgUnavailable = "NAS 暂时不可用或搜索条件无效";
inline constexpr std::string_view kMsgInvalidRecords = "NAS 返回无效的文件记录";
inline constexpr std::string_view kMsgBadPath = "路径无效";
// The offline catalogue.
inline constexpr std::string_view kMsgNoCache = "未启用离线缓存";
inline constexpr std::string_view kMsgBadCacheFolder = "缓存目录无效";
inline constexpr std::string_view kMsgCacheIncomplete = "离线目录不完整";
inline constexpr std::string_view kMsgCacheMismatch = "缓存与共享不一致";
inline constexpr std::string_view kMsgBlockChecksum = "目录块校验失败";
inline constexpr std::string_view kMsgBlockTooManyRecords = "目录块记录过多";
inline constexpr std::string_view kMsgCachePathInvalid = "缓存路径无效";
inline constexpr std::string_view kMsgTimeInvalid = "时间无效";
inline constexpr std::string_view kMsgCacheCount = "离线目录数量不匹配";
inline constexpr std::string_view kMsgSyncRefused = "同步权限或共享索引已变更";
inline constexpr std::string_view kMsgNoSuchBlock = "无效的目录块";
inline constexpr std::string_view kMsgBlockTooLarge = "目录块过大";
// The merged search.
inline constexpr std::string_view kMsgSessionFailed = "搜索会话已失效，请刷新";
inline constexpr std::string_view kMsgStreamAborted = "远端查询已中止";

enum class NasErrorKind : unsigned char {
  Other,
  NotConnected,      // no connection, or a time-out before the status line
  Interrupted,       // the cancellation flag was set
  PermissionDenied,  // 401 or 403
  InvalidData,       // a reply that breaks the protocol's rules
};

struct NasError {
  NasErrorKind kind = NasErrorKind::Other;
  std::string message;

  static NasError other(std::string_view message) {
    return {NasErrorKind::Other, std::string(message)};
  }
  static NasError not_connected() {
    return {NasErrorKind::NotConnected, std::string(kMsgNotConnected)};
  }
  static NasError cancelled() { return {NasErrorKind::Interrupted, std::string(kMsgCancelled)}; }
  // The merge loop's own notice of the flag: interrupted, with no text.
  static NasError interrupted() { return {NasErrorKind::Interrupted, {}}; }
  friend bool operator==(const NasError&, const NasError&) = default;
};

}  // namespace pw::core::nas
