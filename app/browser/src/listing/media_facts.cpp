#include "browser/media_facts.h"

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "media_plugin.h"

namespace pw::browser {
namespace {

// The plugin beside the running program (as installed), else the one this
// build made.
std::string pluginPath() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    const std::filesystem::path beside = self.parent_path() / kMediaPluginFile;
    if (std::filesystem::exists(beside, error)) return beside.string();
  }
  return PW_MEDIA_PLUGIN_BUILT;
}

// The plugin's entry, loaded on the first call; none when it cannot be
// loaded (said once on the error stream).
MediaDetailsEntry entry() {
  static std::once_flag once;
  static MediaDetailsEntry loaded = nullptr;
  std::call_once(once, [] {
    const std::string path = pluginPath();
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle) loaded = reinterpret_cast<MediaDetailsEntry>(::dlsym(handle, kMediaDetailsEntry));
    if (!loaded) {
      const char* why = ::dlerror();
      std::fprintf(stderr, "parrowind: no media facts: %s\n", why ? why : path.c_str());
    }
  });
  return loaded;
}

}  // namespace

FileDetails mediaDetails(const BrowserFile& file, const platform::Cancellation& cancel) {
  FileDetails details;
  const MediaDetailsEntry read = entry();
  if (!read) return details;
  const std::string path = file.path();
  MediaRequest request{};
  request.path = path.c_str();
  request.kind = file.kind == FileKind::Video   ? kMediaVideo
                 : file.kind == FileKind::Audio ? kMediaAudio
                                                : kMediaOther;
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
