// The symbols of the window's frame drawn from the icon theme, in one colour,
// and the small painted pieces several views share.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QIcon>
#include <QLabel>
#include <QString>
#include <QToolButton>

namespace pw::frame_ui {

// The theme icon of `symbol` tinted with `tint`; a null icon when the theme
// has none. Buttons keep the name in their "symbol" property (tests read it).
QIcon frameIcon(const QString& symbol, const QColor& tint);

// A flat tool button showing `symbol` with the help text `help`.
QToolButton* symbolButton(const char* symbol, const QString& help, QWidget* parent);
// Re-tints a symbol button (its "symbol" property) with `tint`.
void tintButton(QAbstractButton* button, const QColor& tint, int size = 18);

// A text in the muted colour at `pixels` size.
QLabel* mutedText(const QString& text, QWidget* parent, int pixels = 12);

// A button drawn as a link: teal text, no frame, pointing hand.
QToolButton* linkButton(const QString& text, QWidget* parent);

}  // namespace pw::frame_ui
