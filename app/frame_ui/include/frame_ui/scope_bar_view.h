// The bar of search tools shown while searching: "搜索范围" with the three
// scope buttons, the origin folder's path while searching within it, the
// "搜索内容" picker, the "相关性" checkbox when it applies, and "完成".
#pragma once

#include <QWidget>
#include <vector>

#include "window/frame_actions.h"

class QButtonGroup;
class QCheckBox;
class QLabel;
class QToolButton;

namespace pw::frame_ui {

class ScopeBarView : public QWidget {
  Q_OBJECT

 public:
  ScopeBarView(window::FrameActions& actions, QWidget* parent = nullptr);
  void render();

  const std::vector<QToolButton*>& scopeButtons() const { return scopes_; }
  QLabel* path() const { return path_; }
  QButtonGroup* modes() const { return modes_; }
  QCheckBox* relevance() const { return relevance_; }
  QToolButton* doneButton() const { return done_; }

 private:
  window::FrameActions& actions_;
  std::vector<QToolButton*> scopes_;
  window::ScopeBar shown_;
  QLabel* path_;
  QButtonGroup* modes_;
  QCheckBox* relevance_;
  QToolButton* done_;
};

}  // namespace pw::frame_ui
