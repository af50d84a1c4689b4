// A key press as the window controller sees it, made from the toolkit's key
// event by the view: the key code and modifiers of Qt's key tables.
#pragma once

#include <QObject>
#include <Qt>

namespace pw::window {

struct KeyPress {
  int key = 0;                                       // Qt::Key
  Qt::KeyboardModifiers modifiers = Qt::NoModifier;  // keypad flag excluded
  bool autoRepeat = false;
  bool keypad = false;
  // Where the key went: the top-level widget that has the keyboard, and for
  // a sheet or dialog the window it belongs to.
  const QObject* window = nullptr;
  const QObject* sheetParent = nullptr;
  bool textInput = false;  // a text editor (the search field too) has the keyboard
  bool composing = false;  // an input method is composing in it
  bool modal = false;      // an application-modal window or a panel is up
};

}  // namespace pw::window
