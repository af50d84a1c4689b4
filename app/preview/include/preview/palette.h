// The application's few colours: the teal accent, which follows the light or
// dark palette, a translucent highlight made from it, four colours read from
// the palette's roles, and a colour per file kind. Views resolve them against
// the palette they paint with; the values are fixed otherwise.
#pragma once

#include <QColor>
#include <QImage>
#include <QPalette>

#include "core/text/file_kind.h"

namespace pw::preview {

// A palette is dark when its window colour has an HSL lightness below 0.5.
bool isDark(const QPalette& palette);

// The accent: sRGB (0.28, 0.81, 0.77) on a dark palette, (0.015, 0.48, 0.48)
// on any other.
QColor teal(const QPalette& palette);
// teal at alpha 0.14.
QColor highlight(const QPalette& palette);
// Text, secondary text, the window background, the background of text areas.
QColor ink(const QPalette& palette);
QColor muted(const QPalette& palette);
QColor canvas(const QPalette& palette);
QColor surface(const QPalette& palette);

// The colour of a file kind: folder cyan, document blue, image a standard
// teal (not the accent), video purple, audio pink, archive orange.
QColor tint(core::FileKind kind);

// The product image shown in the sidebar header, loaded once from the
// application's resources. A missing or broken image is a build fault and
// ends the process.
const QImage& logo();

}  // namespace pw::preview
