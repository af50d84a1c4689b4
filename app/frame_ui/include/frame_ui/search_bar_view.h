// The toolbar row of a window: back, forward, up and go to folder; the
// search box around the window's query field (outlined in teal while the
// field has the focus) with its clear button or "Ctrl+F" badge; the tips
// button with its popover, the filter and history buttons, the display-mode
// picker and the inspector toggle. The query field and the filter and
// history buttons are the application's own widgets, placed here.
#pragma once

#include <QFrame>
#include <QPointer>
#include <QWidget>

#include "window/frame_actions.h"

class QAbstractButton;
class QButtonGroup;
class QLabel;
class QLineEdit;
class QToolButton;

namespace pw::frame_ui {

// The search tips: eight examples, each a button that searches all devices.
class TipsPopover : public QFrame {
  Q_OBJECT

 public:
  TipsPopover(window::FrameActions& actions, QWidget* parent);
  QAbstractButton* example(const QString& query) const;

 signals:
  void closed();

 protected:
  void hideEvent(QHideEvent* event) override;
};

// The rounded box around the query field; its outline follows the focus.
class SearchBox : public QFrame {
  Q_OBJECT

 public:
  using QFrame::QFrame;
  void setFocused(bool focused);
  bool focused() const { return focused_; }

 signals:
  void pressed();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  bool focused_ = false;
};

class SearchBarView : public QWidget {
  Q_OBJECT

 public:
  // `field` (the query field) and `filters`, `history` (their buttons) are
  // taken over as children; any may be null.
  SearchBarView(window::FrameActions& actions, QLineEdit* field, QToolButton* filters,
                QToolButton* history, QWidget* parent = nullptr);
  ~SearchBarView() override;
  void render();

  QToolButton* backButton() const { return back_; }
  QToolButton* forwardButton() const { return forward_; }
  QToolButton* upButton() const { return up_; }
  QToolButton* goToButton() const { return goTo_; }
  QToolButton* clearButton() const { return clear_; }
  QLabel* badge() const { return badge_; }
  QToolButton* tipsButton() const { return tipsButton_; }
  TipsPopover* tips() const { return tips_; }
  QToolButton* inspectorButton() const { return inspector_; }
  QButtonGroup* modes() const { return modes_; }
  SearchBox* box() const { return box_; }
  QLineEdit* field() const { return field_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  // Everything render() reads: the same again leaves the bar as it is.
  struct Shown {
    window::SearchBarState bar;
    window::Focus focus;
    window::ResultMode mode;
    QAbstractButton* checked;
    bool inspector;
    bool tips;
    qint64 palette;
    friend bool operator==(const Shown&, const Shown&) = default;
  };
  void renderTips();
  window::FrameActions& actions_;
  std::optional<Shown> shown_;
  QLineEdit* field_;
  QToolButton* back_;
  QToolButton* forward_;
  QToolButton* up_;
  QToolButton* goTo_;
  SearchBox* box_;
  QLabel* glass_;
  QToolButton* clear_;
  QLabel* badge_;
  QToolButton* tipsButton_;
  QToolButton* inspector_;
  QButtonGroup* modes_;
  QPointer<TipsPopover> tips_;
};

}  // namespace pw::frame_ui
