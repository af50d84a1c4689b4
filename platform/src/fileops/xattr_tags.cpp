/*
 * Keeps a file's tag names and its label, a number from 0 to 7, in two separate extended
 * attributes. The public functions convert between values and text, and two helpers make the
 * system calls. Having no tags or no label is stored as the absence of the attribute, so writing
 * an empty value removes it. Each write replaces the whole value of one attribute: to add a tag, a
 * caller must pass the full list.
 */
#include "platform/fileops/xattr_tags.h"

#include <errno.h>

#include <charconv>

#include "base/utf8.h"

namespace pw::platform {
namespace {

// The whole value of one attribute; an absent attribute is an empty optional.
std::expected<std::optional<std::string>, Error> read_attribute(const std::string& path,
                                                                const char* name,
                                                                SystemCalls& sys) {
  // The size is asked first and the value read second, and another process may change it in
  // between. A value that shrank is cut to what was read; one that grew gives ERANGE and another
  // round, up to four before EAGAIN.
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t size = sys.getxattr(-1, path.c_str(), name, nullptr, 0);
    if (size < 0) {
      if (errno == ENODATA) return std::optional<std::string>();
      return std::unexpected(posixError(errno));
    }
    std::string value(static_cast<size_t>(size), '\0');
    // A second call with a buffer of size zero would only ask for the size again, so the empty
    // value is returned here.
    if (size == 0) return std::optional<std::string>(std::move(value));
    ssize_t got = sys.getxattr(-1, path.c_str(), name, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<size_t>(got));
      return std::optional<std::string>(std::move(value));
    }
    if (errno == ENODATA) return std::optional<std::string>();
    if (errno != ERANGE) return std::unexpected(posixError(errno));
    // It grew between the two calls: ask again.
  }
  return std::unexpected(posixError(EAGAIN));
}

std::expected<void, Error> write_attribute(const std::string& path, const char* name,
                                           const std::string& value, SystemCalls& sys) {
  if (value.empty()) {
    // ENODATA means the attribute is already absent, which is the state wanted.
    if (sys.removexattr(-1, path.c_str(), name) != 0 && errno != ENODATA)
      return std::unexpected(posixError(errno));
    return {};
  }
  if (sys.setxattr(-1, path.c_str(), name, value.data(), value.size(), 0) != 0)
    return std::unexpected(posixError(errno));
  return {};
}

}  // namespace

std::string encode_tag_names(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.push_back(',');
    for (char c : names[i]) {
      // Escaping the backslash as well keeps decoding unambiguous: the names "a,b" and "c" are
      // stored as "a\,b,c".
      if (c == ',' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::string> decode_tag_names(std::string_view stored) {
  std::vector<std::string> names;
  std::string current;
  auto finish = [&] {
    // Empty names are dropped, so "a,,b" gives two names and an empty one does not survive a round
    // trip.
    if (!current.empty()) names.push_back(utf8_lossy(current));
    current.clear();
  };
  for (size_t i = 0; i < stored.size(); ++i) {
    char c = stored[i];
    // A backslash takes the next byte literally; one at the very end has nothing to escape and is
    // kept as it is.
    if (c == '\\' && i + 1 < stored.size()) {
      current.push_back(stored[++i]);
    } else if (c == ',') {
      finish();
    } else {
      current.push_back(c);
    }
  }
  finish();
  return names;
}

std::expected<TagState, Error> read_tags(const std::string& path, SystemCalls& sys) {
  TagState state;
  auto names = read_attribute(path, kTagsAttribute, sys);
  if (!names) return std::unexpected(names.error());
  if (*names) state.names = decode_tag_names(**names);
  auto label = read_attribute(path, kLabelAttribute, sys);
  if (!label) return std::unexpected(label.error());
  if (*label) {
    const std::string& text = **label;
    int n = 0;
    // from_chars stops at the first character that does not fit, so comparing `p` with the end is
    // what rejects "3x".
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // A value we did not write (not a number from 0 to 7) reads as no label.
    if (ec == std::errc() && p == text.data() + text.size() && n >= 0 && n <= 7) state.label = n;
  }
  return state;
}

std::expected<void, Error> write_tag_names(const std::string& path,
                                           const std::vector<std::string>& names,
                                           SystemCalls& sys) {
  return write_attribute(path, kTagsAttribute, encode_tag_names(names), sys);
}

std::expected<void, Error> write_label(const std::string& path, int label, SystemCalls& sys) {
  if (label < 0 || label > 7) return std::unexpected(posixError(EINVAL));
  // Label 0 becomes the empty string, which makes write_attribute remove the attribute.
  return write_attribute(path, kLabelAttribute, label == 0 ? std::string() : std::to_string(label),
                         sys);
}

}  // namespace pw::platform
