/*
 * Draws one file as a grid tile, a gallery strip tile or a list name cell, from a row and a look
 * gathered from the window's state. Both tile painters share paintPicture, which draws the
 * thumbnail or icon and lays the film and star marks over it. The size functions and the painters
 * repeat the same margins, so a change in one needs the same change in the other. The painters
 * save and restore the painter, leaving its font, pen and brush as they were for the next cell.
 */
#include "results_ui/tile_look.h"

#include <QFontMetricsF>
#include <QHash>
#include <QPainterPath>
#include <QPixmap>
#include <algorithm>
#include <cmath>

#include "preview/palette.h"
#include "preview/preview_keys.h"
#include "table/symbol_icon.h"
#include "window/window_state.h"

namespace pw::results_ui {

TileLook TileLook::of(const window::WindowState& state) {
  TileLook look;
  look.selected = state.selected.ids;
  look.offline = state.browser.offline();
  look.starred = state.browser.starred();
  look.iconSize = state.iconSize;
  look.folderShown = state.browser.directory().has_value();
  return look;
}

QColor orange() { return QColor(255, 149, 0); }

QIcon tintedSymbol(const QString& symbol, const QColor& colour) {
  // Made once per symbol and colour: tiles ask on every paint. Kept to the
  // end of the process.
  static auto* made = new QHash<QString, QIcon>();
  // The colour goes in with its alpha, so the film mark's shadow, "film.mark#54000000", is kept
  // apart from the white mark, "film.mark#ffffffff".
  QString key = symbol + QLatin1Char('#') + QString::number(colour.rgba(), 16);
  auto known = made->constFind(key);
  if (known != made->constEnd()) return *known;
  QIcon icon = table::tinted(table::symbolIcon(symbol), colour);
  made->insert(key, icon);
  return icon;
}

// Offline state is part of the request, so a row can get another key when its device goes away.
// With no key, paintPicture falls back to the file icon.
std::optional<std::string> tileThumbnailKey(const BrowserFile& row, const TileLook& look) {
  return preview::thumbnailKey(row, look.isOffline(row), false);
}

namespace {

// The marks, drawn the same for every tile.
QIcon filmMark() { return tintedSymbol("film.mark", Qt::white); }
QIcon filmShadow() { return tintedSymbol("film.mark", QColor(0, 0, 0, 84)); }
QIcon starMark() { return tintedSymbol("star.fill", orange()); }

QFont sized(QFont font, double pixels, QFont::Weight weight = QFont::Normal) {
  // At least 1, since QFont does not accept a pixel size of zero or less.
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(pixels))));
  font.setWeight(weight);
  return font;
}

}  // namespace

PictureMarks marksOf(const BrowserFile& row, const TileLook& look) {
  // A folder gets no film mark, even when its kind is Video.
  return {row.kind == core::FileKind::Video && !row.isDirectory, look.isStarred(row)};
}

void paintPicture(QPainter& painter, const QRectF& box, const BrowserFile& row,
                  const TileLook& look, preview::Thumbnails& thumbnails) {
  const double h = box.height();
  std::optional<QImage> image;
  // Only the cache is asked here; a picture that is not there yet is replaced by the icon for this
  // paint.
  if (auto key = tileThumbnailKey(row, look)) image = thumbnails.cached(*key);
  if (image && !image->isNull()) {
    // Scales up as well as down. A 320 x 180 picture in the strip's 64.4 x 46 box is bound by the
    // width and becomes 64.4 x 36.2, centred.
    QSizeF fitted = QSizeF(image->size()).scaled(box.size(), Qt::KeepAspectRatio);
    QRectF target(QPointF(0, 0), fitted);
    target.moveCenter(box.center());
    painter.drawImage(target, *image);
  } else {
    QRectF square(0, 0, h, h);
    square.moveCenter(box.center());
    thumbnails.icon(row).paint(&painter, square.toAlignedRect());
  }
  // A quarter or so of the height within limits: 46 gives about 12, and from about 62 upwards the
  // mark stays at 16. Marks sit at the corners of the box, not of the fitted picture, so they line
  // up from tile to tile.
  const double mark = std::clamp(h * 0.26, 10.0, 16.0);
  PictureMarks marks = marksOf(row, look);
  if (marks.film) {
    QRectF film(box.right() - 4 - mark, box.bottom() - 4 - mark, mark, mark);
    // Four faint copies, each one unit off, make an outline that keeps the white mark visible on a
    // bright picture. They must be painted before it.
    for (QPointF shift : {QPointF(-1, 0), QPointF(1, 0), QPointF(0, -1), QPointF(0, 1)}) {
      filmShadow().paint(&painter, film.translated(shift).toAlignedRect());
    }
    filmMark().paint(&painter, film.toAlignedRect());
  }
  if (marks.star) {
    const double star = std::clamp(h * 0.2, 9.0, 12.0);
    // The disc is 6 wider than the star, and the inset of 3 on each side below brings the star
    // back to its own size.
    QRectF circle(box.right() - star - 6, box.top(), star + 6, star + 6);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawEllipse(circle);
    painter.restore();
    starMark().paint(&painter, circle.adjusted(3, 3, -3, -3).toAlignedRect());
  }
}

QSizeF gridTileSize(double columnWidth, double iconSize, const QFont& font) {
  QFontMetricsF name(sized(font, 13, QFont::Medium));
  QFontMetricsF caption(sized(font, 11));
  // The sum follows paintGridTile from top to bottom: margin, picture, gap, two name lines, gap,
  // caption, margin. With icons of 100, a line spacing of 16 and a caption of 13 it is 173. Two
  // lines are reserved even for a short name, so all tiles are equally high.
  double height = 8 + iconSize + 6 + 2 * name.lineSpacing() + 6 + caption.height() + 8;
  return {columnWidth, std::ceil(height)};
}

void paintGridTile(QPainter& painter, const QRectF& tile, const BrowserFile& row,
                   const TileLook& look, preview::Thumbnails& thumbnails, const QPalette& palette) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  if (look.isSelected(row)) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(preview::highlight(palette));
    painter.drawRoundedRect(tile, 10, 10);
  }
  const double s = look.iconSize;
  QRectF inner = tile.adjusted(8, 8, -8, -8);
  QRectF box(0, 0, 1.4 * s, s);
  box.moveCenter(QPointF(inner.center().x(), inner.top() + s / 2));
  paintPicture(painter, box, row, look, thumbnails);

  QFont nameFont = sized(painter.font(), 13, QFont::Medium);
  QFontMetricsF nameMetrics(nameFont);
  QRectF nameRect(inner.left(), box.bottom() + 6, inner.width(), 2 * nameMetrics.lineSpacing());
  QString name = QString::fromStdString(row.displayName());
  // A name that fits one line is left whole. A longer one is cut to the width of two lines less
  // 12, as the first line may end with a gap where the next character does not fit; at a width of
  // 120 that allows 228.
  QString shown = nameMetrics.horizontalAdvance(name) <= nameRect.width()
                      ? name
                      : nameMetrics.elidedText(name, Qt::ElideMiddle, 2 * nameRect.width() - 12);
  painter.setFont(nameFont);
  painter.setPen(preview::ink(palette));
  painter.drawText(nameRect, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWrapAnywhere, shown);

  // The painter holds the name font by now; sized() sets the weight back to normal along with the
  // smaller size.
  QFont captionFont = sized(painter.font(), 11);
  QFontMetricsF captionMetrics(captionFont);
  QRectF line(inner.left(), nameRect.bottom() + 6, inner.width(), captionMetrics.height());
  QString location = QString::fromStdString(row.device.rawValue);
  double symbol = look.isOffline(row) ? captionMetrics.height() + 4 : 0;
  double text = std::min(captionMetrics.horizontalAdvance(location), line.width() - symbol);
  double x = line.center().x() - (symbol + text) / 2;
  if (symbol > 0) {
    tintedSymbol("externaldrive.badge.xmark", orange())
        .paint(&painter, QRectF(x, line.top(), symbol - 4, symbol - 4).toAlignedRect());
  }
  painter.setFont(captionFont);
  painter.setPen(preview::muted(palette));
  // The extra 1 keeps rounding from cutting a text that just fits.
  painter.drawText(QRectF(x + symbol, line.top(), text + 1, line.height()), Qt::AlignLeft,
                   captionMetrics.elidedText(location, Qt::ElideMiddle, text + 1));
  painter.restore();
}

// A picture of 46 high and 1.4 times as wide, with the margin of 6 on each side that
// paintStripTile takes off again.
QSizeF stripTileSize() { return {64.4 + 12, 46 + 12}; }

void paintStripTile(QPainter& painter, const QRectF& tile, const BrowserFile& row,
                    const TileLook& look, preview::Thumbnails& thumbnails,
                    const QPalette& palette) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(preview::canvas(palette));
  painter.drawRoundedRect(tile, 9, 9);
  paintPicture(painter, tile.adjusted(6, 6, -6, -6), row, look, thumbnails);
  if (look.isSelected(row)) {
    painter.setPen(QPen(preview::teal(palette), 2));
    // The pen is 2 wide and centred on its path, so a path 1 inside the tile puts the outer edge
    // of the ring on the tile's edge.
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(tile.adjusted(1, 1, -1, -1), 8, 8);
  }
  painter.restore();
}

void paintNameCell(QPainter& painter, const QRectF& cell, const BrowserFile& row, bool offline,
                   bool starred, preview::Thumbnails& thumbnails, const QPalette& palette) {
  painter.save();
  QRectF icon(cell.left(), cell.center().y() - 18, 36, 36);
  thumbnails.icon(row).paint(&painter, icon.toAlignedRect());
  double x = icon.right() + 5;
  double right = cell.right();
  QFont caption = sized(painter.font(), 11);
  QFontMetricsF captionMetrics(caption);
  double offlineWidth = offline ? captionMetrics.horizontalAdvance("离线") + 5 : 0;
  double starWidth = starred ? 10 + 5 : 0;
  QFont font = sized(painter.font(), 13);
  QFontMetricsF metrics(font);
  QString name = QString::fromStdString(row.displayName());
  // The marks get their space first and the name what is left. In a cell 300 wide from 0, with an
  // offline text of 22 and a star, that is 300 - 41 - 27 - 15 = 217. The star then starts at 263
  // and the text at 278, ending at 300. A cell too narrow leaves the name no room instead of a
  // negative width.
  double room = std::max(0.0, right - x - offlineWidth - starWidth);
  QString shown = metrics.elidedText(name, Qt::ElideMiddle, room);
  double width = std::min(room, metrics.horizontalAdvance(shown));
  painter.setFont(font);
  painter.setPen(preview::ink(palette));
  painter.drawText(QRectF(x, cell.top(), width + 1, cell.height()),
                   Qt::AlignLeft | Qt::AlignVCenter, shown);
  // Follows the width drawn, not the room, so the marks stand right after a short name.
  x += width + 5;
  if (starred) {
    starMark().paint(&painter, QRectF(x, cell.center().y() - 5, 10, 10).toAlignedRect());
    x += starWidth;
  }
  if (offline) {
    painter.setFont(caption);
    painter.setPen(orange());
    painter.drawText(QRectF(x, cell.top(), offlineWidth, cell.height()),
                     Qt::AlignLeft | Qt::AlignVCenter, "离线");
  }
  painter.restore();
}

}  // namespace pw::results_ui
