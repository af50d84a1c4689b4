/*
 * Asks the media plugin for the facts of one file and gathers them in a FileDetails. The request
 * is plain C, so its callbacks get their state back through untyped pointers; without the plugin
 * the details stay empty.
 */
#include "browser/media_facts.h"

#include "browser/plugin.h"
#include "media_plugin.h"

namespace pw::browser {
namespace {

// The plugin's entry, loaded on the first call; none when it cannot be
// loaded.
MediaDetailsEntry entry() {
  return reinterpret_cast<MediaDetailsEntry>(
      pluginEntry(kMediaPluginFile, PW_MEDIA_PLUGIN_BUILT, kMediaDetailsEntry, "media facts"));
}

}  // namespace

FileDetails mediaDetails(const BrowserFile& file, const platform::Cancellation& cancel) {
  FileDetails details;
  const MediaDetailsEntry read = entry();
  if (!read) return details;
  const std::string path = file.path();
  MediaRequest request{};
  // Points into the local path, which must live until read returns.
  request.path = path.c_str();
  request.kind = file.kind == FileKind::Video   ? kMediaVideo
                 : file.kind == FileKind::Audio ? kMediaAudio
                                                : kMediaOther;
  // A lambda without captures converts to the C function pointer; with a capture it would not.
  request.cancelled = [](const void* context) {
    return static_cast<const platform::Cancellation*>(context)->isCancelled();
  };
  request.context = &cancel;
  request.line = [](void* out, const char* text) {
    static_cast<FileDetails*>(out)->lines.emplace_back(text);
  };
  request.peak = [](void* out, float value) {
    static_cast<FileDetails*>(out)->peaks.push_back(value);
  };
  request.out = &details;
  read(&request);
  return details;
}

}  // namespace pw::browser
