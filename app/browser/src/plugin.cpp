/*
 * Loads plugin libraries with dlopen and hands out their entry points. One lock covers lookup,
 * load and storage, so threads that ask for the same entry at once cause a single load.
 */
#include "browser/plugin.h"

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

namespace pw::browser {

namespace {

std::string pluginPath(const std::string& file, const std::string& built) {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  // A library next to the running program wins; the built path serves when the link cannot be read
  // or no such file is there.
  if (!error) {
    const std::filesystem::path beside = self.parent_path() / file;
    if (std::filesystem::exists(beside, error)) return beside.string();
  }
  return built;
}

}  // namespace

void* pluginEntry(const std::string& file, const std::string& built, const char* entry,
                  const char* what) {
  static std::mutex mutex;
  // What each (file, entry) gave, kept: a failed load is not tried again.
  static auto* loaded = new std::map<std::pair<std::string, std::string>, void*>();
  std::lock_guard lock(mutex);
  const auto key = std::make_pair(file, std::string(entry));
  if (auto known = loaded->find(key); known != loaded->end()) return known->second;
  const std::string path = pluginPath(file, built);
  void* found = nullptr;
  // The handle is never closed here, so the entry handed out stays valid after this call.
  if (void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) found = ::dlsym(handle, entry);
  if (!found) {
    const char* why = ::dlerror();
    std::fprintf(stderr, "parrowind: no %s: %s\n", what, why ? why : path.c_str());
  }
  loaded->emplace(key, found);
  return found;
}

}  // namespace pw::browser
