#include "app/search_input.h"

#include <QInputMethodEvent>
#include <QTimer>

namespace pw::app {

SearchInput::SearchInput(QWidget* parent) : QLineEdit(parent) {
  setFrame(false);
  QFont f = font();
  f.setPixelSize(16);
  setFont(f);
  setAttribute(Qt::WA_MacShowFocusRect, false);
  setAccessibleName("搜索");
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setStyleSheet("QLineEdit { background: transparent; border: none; }");
  connect(this, &QLineEdit::textEdited, this, [this](const QString& text) {
    if (!composing_) emit userEdited(text);
  });
}

void SearchInput::inputMethodEvent(QInputMethodEvent* event) {
  // Set before the line edit handles the event: a commit that ends the
  // composition is reported through textEdited as an ordinary edit.
  composing_ = !event->preeditString().isEmpty();
  QLineEdit::inputMethodEvent(event);
}

void SearchInput::setBoundText(const QString& value) {
  if (composing_ || value == text()) return;
  setText(value);
}

void SearchInput::setWantsFocus(bool wanted) {
  wanted_ = wanted;
  if (wanted_ == hasFocus() || settleQueued_) return;
  settleQueued_ = true;
  QTimer::singleShot(0, this, [this] {
    settleQueued_ = false;
    if (!window() || !isVisible()) return;
    if (wanted_ && !hasFocus()) {
      setFocus(Qt::OtherFocusReason);
    } else if (!wanted_ && hasFocus()) {
      clearFocus();
    }
  });
}

void SearchInput::focusInEvent(QFocusEvent* event) {
  QLineEdit::focusInEvent(event);
  emit editingChanged(true);
}

void SearchInput::focusOutEvent(QFocusEvent* event) {
  QLineEdit::focusOutEvent(event);
  // A menu or popup opening over the window, or another window becoming the
  // active one, leaves the field the window's focus widget: editing goes on
  // when they close (the edit menu's 剪切 and 复制 act on its selection).
  const Qt::FocusReason reason = event->reason();
  if (reason == Qt::PopupFocusReason || reason == Qt::ActiveWindowFocusReason) return;
  emit editingChanged(false);
}

}  // namespace pw::app
