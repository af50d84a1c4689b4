// The call into the media facts plugin (libparrowind_media.so), plain C so
// that the plugin needs nothing of the browser but this header: the file,
// the caller's cancellation, and where the lines and peaks go.
#pragma once

namespace pw::browser {

enum MediaKind : int { kMediaOther = 0, kMediaVideo = 1, kMediaAudio = 2 };

struct MediaRequest {
  const char* path;
  int kind;  // a MediaKind: which stream's facts are read besides the duration
  bool (*cancelled)(const void* context);
  const void* context;
  void (*line)(void* out, const char* text);
  void (*peak)(void* out, float value);
  void* out;
};

// Its one exported function: reads `request->path`, hands every fact line
// and waveform peak to `request->out`, in order.
using MediaDetailsEntry = void (*)(const MediaRequest* request);
inline constexpr const char kMediaDetailsEntry[] = "pw_media_details";
inline constexpr const char kMediaPluginFile[] = "libparrowind_media.so";

}  // namespace pw::browser
