// A key press as the window controller sees it, made from the toolkit's key
// event by the view: the key code and modifiers of Qt's key tables.
#pragma once

#include <Qt>

namespace pw::window {

struct KeyPress {
  int key = 0;                                       // Qt::Key
  Qt::KeyboardModifiers modifiers = Qt::NoModifier;  // keypad flag excluded
  bool autoRepeat = false;
  bool keypad = false;
};

}  // namespace pw::window
