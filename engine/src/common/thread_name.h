// Names the calling thread, cut to the 15 bytes Linux keeps.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace tessivo {

inline void set_current_thread_name(std::string_view name) {
  char cut[16] = {};
  std::memcpy(cut, name.data(), std::min<size_t>(name.size(), 15));
  pthread_setname_np(pthread_self(), cut);
}

}  // namespace tessivo
