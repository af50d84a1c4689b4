// File URLs that keep a path's bytes. Names on Linux are bytes; those that
// are not UTF-8 (old USB sticks, archives made on other systems) cannot be
// held by a QString without loss, so a path goes into a URL percent-encoded
// byte for byte and comes out the same bytes, ready for the system call. The
// text people see is a separate, lossy rendering (U+FFFD for bad bytes).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <QString>
#include <QUrl>

namespace pw::platform {

// The file URL of the absolute path `path` (bytes), lossless.
QUrl fileUrl(std::string_view path);
// The path of a file URL as the file system's bytes: fileUrl's bytes back,
// and for other file URLs their UTF-8 path. Empty for URLs that are not file
// URLs.
std::string localPath(const QUrl& url);
// The path for people to read: UTF-8, bad bytes shown as U+FFFD.
QString displayPath(std::string_view path);

// The bytes of `text` with every "%XX" turned into its byte; none for a "%"
// not followed by two hex digits. Anything else is taken as it is.
std::optional<std::string> percentDecoded(std::string_view text);

}  // namespace pw::platform
