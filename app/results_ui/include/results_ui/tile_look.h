// How tiles and name cells are drawn: the picture box of a row (type icon or
// thumbnail, film and star marks), the grid tile, the strip tile and the
// name cell of the column browser. Everything a tile reads of the window is
// gathered once per change of window state into a TileLook.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPainter>
#include <QRectF>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>

#include "browser/browser_file.h"
#include "preview/thumbnails.h"
#include "sources/device.h"

namespace pw::window {
struct WindowState;
}

namespace pw::results_ui {

using browser::BrowserFile;

// What the tiles read of the window, taken once per change of its state.
struct TileLook {
  std::set<std::string> selected;  // ids of the selection
  std::unordered_set<sources::Device, sources::DeviceHash> offline;
  std::set<std::string> starred;
  double iconSize = 62;
  bool folderShown = false;

  static TileLook of(const window::WindowState& state);
  bool isOffline(const BrowserFile& row) const { return offline.contains(row.device); }
  bool isSelected(const BrowserFile& row) const { return selected.contains(row.id); }
  bool isStarred(const BrowserFile& row) const { return starred.contains(row.id); }
};

// The system orange of warnings and marks.
QColor orange();
// A symbol's icon drawn in one colour (symbolic icons follow the text colour).
QIcon tintedSymbol(const QString& symbol, const QColor& colour);
// The thumbnail key a tile of `row` loads under; none for type icons only.
std::optional<std::string> tileThumbnailKey(const BrowserFile& row, const TileLook& look);

// The marks a picture carries: the film at the bottom-trailing corner for a
// video that is no folder, the star at the top-trailing corner when starred.
struct PictureMarks {
  bool film = false;
  bool star = false;
  friend bool operator==(const PictureMarks&, const PictureMarks&) = default;
};
PictureMarks marksOf(const BrowserFile& row, const TileLook& look);

// The picture box of `row` in `box` (1.4 h wide, h high): the type icon in
// an h × h square, or the cached thumbnail fitted to the box, then the film
// mark (videos that are no folder) and the star mark (starred rows).
void paintPicture(QPainter& painter, const QRectF& box, const BrowserFile& row,
                  const TileLook& look, preview::Thumbnails& thumbnails);

// Grid tiles: the tile's size for a grid column width, and its painting.
QSizeF gridTileSize(double columnWidth, double iconSize, const QFont& font);
void paintGridTile(QPainter& painter, const QRectF& tile, const BrowserFile& row,
                   const TileLook& look, preview::Thumbnails& thumbnails, const QPalette& palette);

// Strip tiles: a 64.4 × 46 picture with 6 points around it.
QSizeF stripTileSize();
void paintStripTile(QPainter& painter, const QRectF& tile, const BrowserFile& row,
                    const TileLook& look, preview::Thumbnails& thumbnails, const QPalette& palette);

// The name cell: 36-point icon, the name cut in the middle, the star and
// "离线" marks when asked for.
void paintNameCell(QPainter& painter, const QRectF& cell, const BrowserFile& row, bool offline,
                   bool starred, preview::Thumbnails& thumbnails, const QPalette& palette);

}  // namespace pw::results_ui
