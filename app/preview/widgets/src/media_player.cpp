/*
 * Starts the media player through its plugin and passes ownership of the view to the caller.
 */
#include "preview/media_player.h"

#include <utility>

#include "browser/plugin.h"

namespace pw::preview {

std::unique_ptr<MediaPlayerView> startMediaPlayer(QWidget* host, QVBoxLayout* layout,
                                                  const QUrl& source,
                                                  std::function<void()> settled) {
  // Static, so the lookup runs once; a failed one is remembered too, and later calls return null.
  static const auto start = reinterpret_cast<PlayerStartEntry>(browser::pluginEntry(
      kPlayerPluginFile, PW_PLAYER_PLUGIN_BUILT, kPlayerStartEntry, "media player"));
  if (!start) return nullptr;
  return std::unique_ptr<MediaPlayerView>(start(host, layout, &source, &settled));
}

}  // namespace pw::preview
