// The query field of a browser window: one line, no frame, 16-point text.
// It reports the user's edits except while an input method is composing,
// never overwrites text being composed, and settles its keyboard focus with
// the window's focus value on the next event-loop turn.
#pragma once

#include <QLineEdit>

namespace pw::app {

class SearchInput : public QLineEdit {
  Q_OBJECT

 public:
  explicit SearchInput(QWidget* parent = nullptr);

  // An input method shows uncommitted text.
  bool composing() const { return composing_; }
  // Shows `text` unless it is shown already or text is being composed.
  void setBoundText(const QString& text);
  // The window wants the keyboard here (true) or elsewhere (false); settled
  // next turn with the value wanted then.
  void setWantsFocus(bool wanted);

 signals:
  // The user changed the text (committed text only).
  void userEdited(const QString& text);
  // Editing began (true) or ended (false). A menu, a popup or another
  // window taking the keyboard for a while ends no editing.
  void editingChanged(bool editing);

 protected:
  void inputMethodEvent(QInputMethodEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  bool composing_ = false;
  bool wanted_ = false;
  bool settleQueued_ = false;
};

}  // namespace pw::app
