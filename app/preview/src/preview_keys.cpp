/*
 * Derives names and cache keys from a row's own fields, so a changed time or size leads to a
 * different key and the old entry is no longer found. Both keys start from modifiedSeconds(), one
 * using its exact bits and the other its decimal text. Changing either format orphans what was
 * stored under it.
 */
#include "preview/preview_keys.h"

#include <QCryptographicHash>
#include <bit>
#include <charconv>
#include <cmath>

#include "sources/saved_folder.h"

namespace pw::preview {

using browser::BrowserFile;

// 1700000000 s and 500000000 ns give 1700000000.5. Doubles of that size are about 240 ns apart, so
// closer times can coincide.
double modifiedSeconds(const BrowserFile& file) {
  return static_cast<double>(file.modified.seconds) +
         static_cast<double>(file.modified.nanos) / 1e9;
}

// A time of 1.0, 10 bytes and "a/b.png" give "4607182418800017408-10-a/b.png".
std::string previewKey(const BrowserFile& file) {
  return std::to_string(std::bit_cast<uint64_t>(modifiedSeconds(file))) + "-" +
         std::to_string(file.bytes) + "-" + file.relative.value_or("");
}

std::optional<std::string> savedPreview(const BrowserFile& file) {
  if (!file.device.isLocal() || file.device.nas || !file.device.sourceID || !file.relative ||
      file.isDirectory || file.isPackage || file.isLink) {
    return std::nullopt;
  }
  std::string key = previewKey(file);
  QByteArray digest =
      QCryptographicHash::hash(QByteArray::fromStdString(key), QCryptographicHash::Sha256).toHex();
  return sources::SavedFolder::directory() + "/" + sources::idText(*file.device.sourceID) +
         ".previews/" + digest.toStdString();
}

namespace {

// The shortest decimal that reads back as `value`, always with a fractional
// part or an exponent.
std::string doubleText(double value) {
  char buffer[400];
  const double size = std::fabs(value);
  // Outside this range the general form is used, which may pick an exponent: 1e16 becomes "1e+16".
  const bool fixed = size == 0 || (size >= 1e-4 && size < 1e16);
  auto [end, ec] =
      fixed ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed)
            : std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  // "1700000000" has only digits and gains ".0"; "1700000000.5" and "1e+16" stay as they are.
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::optional<std::string> thumbnailKey(const BrowserFile& file, bool offline, bool preview) {
  if (offline || !file.device.isLocal() || file.isDirectory || file.isLink || file.isPackage) {
    return std::nullopt;
  }
  if (!preview && file.kind != core::FileKind::Image && file.kind != core::FileKind::Video &&
      file.kind != core::FileKind::Audio) {
    return std::nullopt;
  }
  // The flag is part of the key, so the same file has separate entries with and without `preview`.
  return std::string(preview ? "true" : "false") + "-" + std::to_string(file.fileID.value_or(0)) +
         "-" + doubleText(modifiedSeconds(file)) + "-" + std::to_string(file.bytes) + "-" +
         file.path();
}

}  // namespace pw::preview
