// The player of an audio or video file in the live preview: the picture
// (black for audio) over a play / pause button, played by Qt Multimedia. It
// lives in a plugin (libparrowind_player.so) loaded when the first media file
// is previewed, so that a start of the program does not load and relocate Qt
// Multimedia and the sound and network libraries it stands on.
#pragma once

#include <functional>
#include <memory>

class QMediaPlayer;
class QUrl;
class QVBoxLayout;
class QWidget;

namespace pw::preview {

class MediaPlayerView {
 public:
  // Stops the player and removes its picture and button.
  virtual ~MediaPlayerView() = default;
  // The player, paused at the start until played.
  virtual QMediaPlayer* player() const = 0;
};

// A player of `source` whose picture and button go to `layout` of `host`;
// `settled` is called whenever the media is no longer loading (loaded or
// failed). Null when the plugin cannot be loaded.
std::unique_ptr<MediaPlayerView> startMediaPlayer(QWidget* host, QVBoxLayout* layout,
                                                  const QUrl& source,
                                                  std::function<void()> settled);

// The plugin's file, and its one entry: extern "C" MediaPlayerView*
// (QWidget* host, QVBoxLayout* layout, const QUrl* source,
// std::function<void()>* settled), a view the caller owns.
inline constexpr const char kPlayerPluginFile[] = "libparrowind_player.so";
inline constexpr const char kPlayerStartEntry[] = "parrowind_player_start";
using PlayerStartEntry = MediaPlayerView* (*)(QWidget* host, QVBoxLayout* layout,
                                              const QUrl* source, std::function<void()>* settled);

}  // namespace pw::preview
